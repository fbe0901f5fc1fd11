# Writes a C++ source that holds the bytes of the simulator's default data
# file, so that the program needs no file beside it.
#   cmake -DINPUT=sim_data.txt -DOUTPUT=sim_default_data.cpp -P gen_default_data.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from sim_data.txt by gen_default_data.cmake; do not edit.\n"
  "#include \"sim_data.h\"\n\nnamespace sim {\n\nnamespace {\nconst char kData[] = {${bytes}};\n}\n\n"
  "const std::string& defaultSimDataText() {\n  static const std::string text(kData, sizeof kData);\n"
  "  return text;\n}\n\n}  // namespace sim\n")
