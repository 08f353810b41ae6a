# Libraries from Debian packages (scripts/install-deps.sh) that the core links against.
find_library(ORV_HTTP_PARSER_LIB http_parser REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_HTTP_PARSER_LIB})
# Base64 of image uploads and answers: Mbed TLS's crypto library (libmbedtls-dev).
find_library(ORV_MBEDCRYPTO_LIB mbedcrypto REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_MBEDCRYPTO_LIB})
