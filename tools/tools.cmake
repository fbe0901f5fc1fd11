# The tools: sdk4200-sim, the stand-in platform on the simulator library,
# and sdk4200-monitor, the terminal host on the shared library.

# What both tools share: GBK text, number parsing, timestamps.
add_library(sdk_tools_common STATIC
  tools/common/gbk_text.cpp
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

add_executable(sdk4200-monitor
  tools/monitor/monitor_commands.cpp
  tools/monitor/monitor_main.cpp
  tools/monitor/monitor_options.cpp
  tools/monitor/monitor_output.cpp)
target_link_libraries(sdk4200-monitor PRIVATE SDK4200Client sdk_monitor_json sdk_tools_common Threads::Threads)
