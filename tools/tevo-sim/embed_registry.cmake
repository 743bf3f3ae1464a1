# Turns the default handheld's .reg file into a C++ string so tevo-sim runs from anywhere.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from config/handheld.reg.\n#include <string_view>\n"
  "namespace tevo_sim { static const unsigned char kBytes[] = {${bytes} 0};\n"
  "std::string_view DefaultRegistryText() { return {reinterpret_cast<const char*>(kBytes), sizeof(kBytes) - 1}; } }\n")
