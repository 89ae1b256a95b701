# Writes a C++ source that holds one file's bytes as a string_view:
#   cmake -DIN=<file> -DOUT=<source> -DNAME=<function name> -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace kelvo::app::page {\nnamespace {\nconstexpr char ${NAME}_data[${size} + 1] = {\n${bytes}0};\n}  // namespace\nstd::string_view ${NAME}() { return {${NAME}_data, ${size}}; }\n}  // namespace kelvo::app::page\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
