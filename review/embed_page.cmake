# cmake -DPAGE_DIR=DIR -DPAGE_FILES=a,b -DOUTPUT=F.cpp -P embed_page.cmake
# Writes F.cpp: one byte array per file of DIR and the table kPageFiles
# (review/page_files.h) that names them.
string(REPLACE "," ";" files "${PAGE_FILES}")
# Twelve bytes to a line (CMake's regular expressions have no repeat count).
string(REPEAT "0x[0-9a-f][0-9a-f]," 12 twelve_bytes)
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${PAGE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${twelve_bytes})" "\\1\n    " bytes "${bytes}")
  # A trailing 0 keeps an empty file's array legal; the size leaves it out.
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n    ${bytes}0};\n")
  string(APPEND entries "    {\"${file}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Made from review/page/ by review/embed_page.cmake at build time.
#include \"review/page_files.h\"

namespace {
${arrays}}  // namespace

const PageFile kPageFiles[] = {
${entries}};
const size_t kPageFileCount = ${index};
")
