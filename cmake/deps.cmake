# Libraries from Debian packages (scripts/install-deps.sh) that the core links against.
find_library(ORV_HTTP_PARSER_LIB http_parser REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_HTTP_PARSER_LIB})
# Request images: WebP (libwebp-dev), PNG (libpng-dev), JPEG (libjpeg62-turbo-dev).
find_library(ORV_WEBP_LIB webp REQUIRED)
find_library(ORV_PNG_LIB png16 REQUIRED)
find_library(ORV_JPEG_LIB jpeg REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_WEBP_LIB} ${ORV_PNG_LIB} ${ORV_JPEG_LIB})
# Base64 of image uploads and answers: Mbed TLS's crypto library (libmbedtls-dev).
find_library(ORV_MBEDCRYPTO_LIB mbedcrypto REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_MBEDCRYPTO_LIB})
