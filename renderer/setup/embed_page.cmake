# Writes OUT, a C++ file defining setup_page_html() with the bytes of IN.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from renderer/web/setup.html.\n#include <string>\n\n"
  "namespace {\nconst unsigned char kPage[] = {\n${bytes}0};\n}  // namespace\n\n"
  "const std::string& setup_page_html() {\n"
  "  static const std::string page(reinterpret_cast<const char*>(kPage), sizeof kPage - 1);\n"
  "  return page;\n}\n")
