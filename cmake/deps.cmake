# Libraries from Debian packages (scripts/install-deps.sh) that the core links against.
find_library(ORV_HTTP_PARSER_LIB http_parser REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_HTTP_PARSER_LIB})
# Mbed TLS 2.28 (libmbedtls-dev): the TLS wrapper in native/, and base64, SHA-256 and
# random numbers elsewhere. Link order matters for static archives: tls before x509
# before crypto.
find_library(ORV_MBEDTLS_LIB mbedtls REQUIRED)
find_library(ORV_MBEDX509_LIB mbedx509 REQUIRED)
find_library(ORV_MBEDCRYPTO_LIB mbedcrypto REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_MBEDTLS_LIB} ${ORV_MBEDX509_LIB} ${ORV_MBEDCRYPTO_LIB})
# Request images: WebP (libwebp-dev), PNG (libpng-dev), JPEG (libjpeg62-turbo-dev), GIF
# (libgif-dev), TIFF (libtiff-dev).
find_library(ORV_WEBP_LIB webp REQUIRED)
find_library(ORV_PNG_LIB png16 REQUIRED)
find_library(ORV_JPEG_LIB jpeg REQUIRED)
find_library(ORV_GIF_LIB gif REQUIRED)
find_library(ORV_TIFF_LIB tiff REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_WEBP_LIB} ${ORV_PNG_LIB} ${ORV_JPEG_LIB} ${ORV_GIF_LIB} ${ORV_TIFF_LIB})
# zlib: CRC-32 of snapshot files.
find_package(ZLIB REQUIRED)
target_link_libraries(orvandel_core PUBLIC ZLIB::ZLIB)
