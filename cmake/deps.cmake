# Libraries from Debian packages (scripts/install-deps.sh) that the core links against.
find_library(ORV_HTTP_PARSER_LIB http_parser REQUIRED)
target_link_libraries(orvandel_core PUBLIC ${ORV_HTTP_PARSER_LIB})
