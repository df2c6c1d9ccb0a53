# cmake -DIN=file -DOUT=file.cpp -DNAMESPACE=ns -DNAME=fn -P embed.cmake
# Writes a C++ source whose function NAME() returns the bytes of IN, so that a document the
# program answers with is the one in the tree at build time.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Some line breaks, so that compilers and editors are not handed one line of 200 KB.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
const char kBytes[${size} + 1] = {
${bytes}'\\0'};
}  // namespace

std::string_view ${NAME}() {
  return std::string_view(kBytes, ${size});
}

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUT}.tmp" "${OUT}")
