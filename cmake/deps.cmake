# Libraries from Debian packages (scripts/install-deps.sh) that the core links against.
find_library(ORV_HTTP_PARSER_LIB http_parser REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_HTTP_PARSER_LIB})
# zlib: CRC-32 of snapshot files.
find_package(ZLIB REQUIRED)
target_link_libraries(orvandel_core PUBLIC ZLIB::ZLIB)
# Mbed TLS 2.28 crypto library: SHA-256.
find_path(ORV_MBEDTLS_INCLUDE mbedtls/sha256.h REQUIRED)
find_library(ORV_MBEDCRYPTO_LIB mbedcrypto REQUIRED)
target_include_directories(orvandel_core SYSTEM PUBLIC ${ORV_MBEDTLS_INCLUDE})
target_link_libraries(orvandel_core PUBLIC ${ORV_MBEDCRYPTO_LIB})
