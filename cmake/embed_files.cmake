# Writes a C++ source that holds files as byte arrays, for the status page
# built into the node.  usage:
#   cmake -DOUT=<file.cpp> -DDIR=<folder> -DFILES="a.html;b.js" -P embed_files.cmake
# The source defines `const EmbeddedFile kEmbeddedFiles[]` and
# `const size_t kEmbeddedFileCount` (see src/node/api/status_page.h).
set(body "// Generated from ${DIR} by cmake/embed_files.cmake; do not edit.\n")
string(APPEND body "#include \"node/api/status_page.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND body "const size_t kEmbeddedFileCount = ${index};\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
