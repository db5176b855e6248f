# Writes OUTPUT, a C++ source that holds every file of WEB_NAMES from WEB_DIR
# as a byte array. Run by the build with cmake -P.
set(placeholder_viewer.html "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>vesk</title><link rel=\"stylesheet\" href=\"../assets/viewer.css\"><script src=\"../assets/viewer.js\" defer></script></head><body><p>The viewer page has not been built into this server.</p></body></html>\n")
set(placeholder_viewer.js "// The viewer script has not been built into this server.\n")
set(placeholder_viewer.css "/* The viewer style has not been built into this server. */\n")

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS WEB_NAMES)
  set(path ${WEB_DIR}/${name})
  if(EXISTS ${path})
    file(READ ${path} hex HEX)
  else()
    string(HEX "${placeholder_${name}}" hex)
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${index}[${size} + 1] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.tmp "// Generated from the viewer's files by embed_web.cmake; do not edit.
#include \"server/web_files.hpp\"

namespace vesk::server {
namespace {

${arrays}
const WebFile files[] = {
${entries}};

}  // namespace

std::span<const WebFile> webFiles() { return files; }

}  // namespace vesk::server
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
