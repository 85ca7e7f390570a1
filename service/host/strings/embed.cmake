# Writes the catalogue document into a C++ source as a byte array: cmake -DIN=... -DOUT=... -P embed.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from service_strings.json.\n#include <string_view>\nnamespace teskal::service::strings {\nnamespace { const unsigned char kDoc[] = {${bytes}}; }\nstd::string_view embedded_document() { return {reinterpret_cast<const char*>(kDoc), sizeof kDoc}; }\n}\n")
