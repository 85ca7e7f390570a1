# Turns Debian's bundle of trusted roots into a source file, so the program never reads the OS store.
# cmake -DBUNDLE=<pem bundle> -DOUT=<cpp file> -P gen_anchors.cmake
file(READ "${BUNDLE}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(body "")
foreach(cert ${certs})
  string(REPLACE "\r" "" cert "${cert}")
  string(REPLACE "\n" "\\n\"\n    \"" cert "${cert}")
  string(APPEND body "    \"${cert}\\n\"\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${BUNDLE}; do not edit.\n"
"#include \"transport/tls/anchors.hpp\"\n\n"
"namespace teskal::transport::tls {\n\n"
"const std::size_t kBuiltInAnchorCount = ${count};\n"
"const std::string_view kBuiltInAnchorsPem =\n${body};\n\n"
"}  // namespace teskal::transport::tls\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
