# The Windows build links every library statically; the imported targets of libcurl and
# OpenSSL found there do not carry what a static link of them needs, so it is added here.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_library(QA_NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)

set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  bcrypt advapi32 crypt32 ws2_32 user32)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  CURL_STATICLIB NGHTTP2_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ${QA_NGHTTP2_LIBRARY} OpenSSL::SSL OpenSSL::Crypto bcrypt advapi32 crypt32 ws2_32 gdi32)

# Windows 10 and later: the console's virtual-terminal mode and the wide-character file API.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
