# The tools: sdk4200-sim, the stand-in platform on the simulator library,
# and sdk4200-monitor, the terminal host on the shared library.

# What the tools share: GBK text, JSON, number parsing, timestamps.
add_library(sdk_tools_common STATIC
  tools/common/gbk_text.cpp
  tools/common/json.cpp
  tools/common/local_timestamp.cpp
  tools/common/text_parse.cpp)
target_include_directories(sdk_tools_common PUBLIC tools/common)

# The default data file is built into the simulator.
set(SDK_SIM_DEFAULT_DATA ${CMAKE_CURRENT_BINARY_DIR}/sim_default_data.cpp)
add_custom_command(OUTPUT ${SDK_SIM_DEFAULT_DATA}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/tools/platform-sim/sim_data.txt
          -DOUTPUT=${SDK_SIM_DEFAULT_DATA} -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/platform-sim/gen_default_data.cmake
  DEPENDS tools/platform-sim/sim_data.txt tools/platform-sim/gen_default_data.cmake
  VERBATIM)

add_executable(sdk4200-sim
  tools/platform-sim/sim_answers.cpp
  tools/platform-sim/sim_data.cpp
  tools/platform-sim/sim_machines.cpp
  tools/platform-sim/sim_main.cpp
  tools/platform-sim/sim_options.cpp
  tools/platform-sim/sim_request_log.cpp
  tools/platform-sim/sim_scenario.cpp
  ${SDK_SIM_DEFAULT_DATA})
target_link_libraries(sdk4200-sim PRIVATE sdk4200_sim sdk_tools_common)
# For the version macro only: the simulator speaks the wire, not the library's interface.
target_include_directories(sdk4200-sim PRIVATE include)

# The monitor's reading of messages into JSON, apart for its unit test.
add_library(sdk_monitor_json STATIC tools/monitor/message_json.cpp)
target_include_directories(sdk_monitor_json PUBLIC tools/monitor)
target_link_libraries(sdk_monitor_json PUBLIC sdk_tools_common)

add_executable(sdk4200-monitor
  tools/monitor/monitor_commands.cpp
  tools/monitor/monitor_main.cpp
  tools/monitor/monitor_options.cpp
  tools/monitor/monitor_output.cpp)
target_link_libraries(sdk4200-monitor PRIVATE SDK4200Client sdk_monitor_json sdk_tools_common Threads::Threads)

# sdk4200-bridge, the MQTT bridge service (Linux), on libmosquitto and
# SQLite; built when both are found (Debian: libmosquitto-dev,
# libsqlite3-dev).
if(NOT WIN32)
  find_path(SDK_MOSQUITTO_INCLUDE_DIR mosquitto.h)
  find_library(SDK_MOSQUITTO_LIBRARY mosquitto)
  find_package(SQLite3 QUIET)
  if(SDK_MOSQUITTO_INCLUDE_DIR AND SDK_MOSQUITTO_LIBRARY AND SQLite3_FOUND)
    message(STATUS "sdk4200-bridge: building it (libmosquitto and SQLite found)")
    set(SDK_BUILD_BRIDGE ON)
  else()
    message(STATUS "sdk4200-bridge: skipped, libmosquitto or SQLite is missing "
                   "(Debian: libmosquitto-dev libsqlite3-dev)")
    set(SDK_BUILD_BRIDGE OFF)
  endif()
endif()

if(SDK_BUILD_BRIDGE)
  # What the bridge is made of, without its main, for its unit tests.
  add_library(sdk_bridge_core STATIC
    tools/bridge/bridge_config.cpp
    tools/bridge/bridge_log.cpp
    tools/bridge/broker_link.cpp
    tools/bridge/command_safety.cpp
    tools/bridge/commands.cpp
    tools/bridge/feature_config.cpp
    tools/bridge/ha_discovery.cpp
    tools/bridge/library_message.cpp
    tools/bridge/outbox.cpp
    tools/bridge/metrics.cpp
    tools/bridge/payloads.cpp
    tools/bridge/site_state.cpp
    tools/bridge/status_page.cpp)
  target_include_directories(sdk_bridge_core PUBLIC tools/bridge ${SDK_MOSQUITTO_INCLUDE_DIR})
  # The library's public header only, as any host.
  target_include_directories(sdk_bridge_core PUBLIC include)
  target_link_libraries(sdk_bridge_core PUBLIC sdk_tools_common ${SDK_MOSQUITTO_LIBRARY} SQLite::SQLite3
    Threads::Threads)

  # The HTTP side (/metrics, /health, the status page) on libmicrohttpd,
  # compiled out without it: --http then says so at start.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SDK_MICROHTTPD QUIET IMPORTED_TARGET libmicrohttpd)
  endif()
  if(SDK_MICROHTTPD_FOUND)
    message(STATUS "sdk4200-bridge: with its HTTP side (libmicrohttpd ${SDK_MICROHTTPD_VERSION} found)")
    target_sources(sdk_bridge_core PRIVATE tools/bridge/http_server.cpp)
    target_compile_definitions(sdk_bridge_core PUBLIC SDK_BRIDGE_HTTP=1)
    target_link_libraries(sdk_bridge_core PUBLIC PkgConfig::SDK_MICROHTTPD)
  else()
    message(STATUS "sdk4200-bridge: without its HTTP side, libmicrohttpd is missing (Debian: libmicrohttpd-dev); "
                   "--http is refused")
  endif()

  # The clients of the library: with the executable, which links the library.
  add_executable(sdk4200-bridge tools/bridge/bridge_main.cpp tools/bridge/platform_client.cpp)
  # Each platform a client of the instance interface, several in one process.
  target_link_libraries(sdk4200-bridge PRIVATE sdk_bridge_core sdk4200)
endif()
