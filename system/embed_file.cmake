# Writes OUT, a C++ file defining `const std::string& FUNC()` with the bytes of IN.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT} "// Generated from system/web/${name}.\n#include <string>\n\n"
  "namespace {\nconst unsigned char kBytes[] = {\n${bytes}0};\n}  // namespace\n\n"
  "const std::string& ${FUNC}() {\n"
  "  static const std::string bytes(reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1);\n"
  "  return bytes;\n}\n")
