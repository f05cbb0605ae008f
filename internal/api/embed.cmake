# Writes a C++ source that holds every file below ROOT as a byte array and
# defines velmora::api::EmbeddedWeb() over them. Run as
#   cmake -DROOT=dir -DOUT=file.cpp -P embed.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(body "")
set(table "")
set(n 0)
foreach(rel ${files})
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char f${n}[] = {${bytes}0};\n")
  string(APPEND table "      {\"${rel}\", std::string_view(reinterpret_cast<const char*>(f${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ${ROOT}; do not edit.
#include \"internal/api/webfs.h\"

namespace velmora::api {
namespace {
${body}}  // namespace

const FileTree& EmbeddedWeb() {
  static const FileTree tree{{
${table}  }};
  return tree;
}

}  // namespace velmora::api
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
