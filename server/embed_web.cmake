# Writes OUTPUT, a C++ source that holds every file of WEB_NAMES from WEB_DIR
# as a byte array, and its gzip form beside it, compressed once here so that
# the server never compresses anything while it answers. Run by the build
# with cmake -P.
#
# Every file but the pages (*.html) is served under a name that holds a
# digest of its contents ("viewer.js" as "viewer.3f2a9c1e.js"), so that a
# browser may keep it for good: a changed file is a new name. A file that
# names another ("./sealing.js", "../assets/viewer.css") names it by its
# served name, so files are written after those they name, and a file's
# digest covers the names it holds.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(placeholder_viewer.html "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>vesk</title><link rel=\"stylesheet\" href=\"../assets/viewer.css\"><script src=\"../assets/viewer.js\" defer></script></head><body><p>The viewer page has not been built into this server.</p></body></html>\n")
set(placeholder_viewer.js "// The viewer script has not been built into this server.\n")
set(placeholder_viewer.css "/* The viewer style has not been built into this server. */\n")

foreach(name IN LISTS WEB_NAMES)
  if(EXISTS ${WEB_DIR}/${name})
    file(READ ${WEB_DIR}/${name} "text_${name}")
  else()
    set("text_${name}" "${placeholder_${name}}")
  endif()
endforeach()

# Whether `text` names `other`: after a "/" and before a quotation mark.
function(names_file text other result)
  set(found FALSE)
  foreach(quote "'" "\"")
    string(FIND "${text}" "/${other}${quote}" at)
    if(at GREATER_EQUAL 0)
      set(found TRUE)
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

set(pending ${WEB_NAMES})
set(ordered)
while(pending)
  set(progress FALSE)
  foreach(name IN LISTS pending)
    set(waits FALSE)
    foreach(other IN LISTS pending)
      if(NOT other STREQUAL name)
        names_file("${text_${name}}" "${other}" named)
        if(named)
          set(waits TRUE)
        endif()
      endif()
    endforeach()
    if(waits)
      continue()
    endif()
    foreach(other IN LISTS ordered)
      if(NOT served_${other} STREQUAL other)
        foreach(quote "'" "\"")
          string(REPLACE "/${other}${quote}" "/${served_${other}}${quote}" "text_${name}" "${text_${name}}")
        endforeach()
      endif()
    endforeach()
    if(name MATCHES "\\.html$")
      set(served_${name} ${name})
    else()
      string(SHA256 digest "${text_${name}}")
      string(SUBSTRING ${digest} 0 12 digest)
      string(REGEX REPLACE "^(.*)(\\.[^.]+)$" "\\1.${digest}\\2" served_${name} ${name})
    endif()
    list(APPEND ordered ${name})
    list(REMOVE_ITEM pending ${name})
    set(progress TRUE)
  endforeach()
  if(NOT progress)
    message(FATAL_ERROR "the web files name each other in a circle: ${pending}")
  endif()
endwhile()

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS WEB_NAMES)
  file(WRITE ${OUTPUT}.plain "${text_${name}}")
  file(READ ${OUTPUT}.plain hex HEX)
  # -n leaves the name and time out, so the build is reproducible.
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c ${OUTPUT}.plain OUTPUT_FILE ${OUTPUT}.gz
                  RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${name}")
  endif()
  file(READ ${OUTPUT}.gz gz_hex HEX)
  file(REMOVE ${OUTPUT}.plain ${OUTPUT}.gz)
  foreach(kind plain gz)
    if(kind STREQUAL plain)
      set(kind_hex "${hex}")
    else()
      set(kind_hex "${gz_hex}")
    endif()
    string(LENGTH "${kind_hex}" hex_length)
    math(EXPR size_${kind} "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${kind_hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND arrays "const unsigned char ${kind}${index}[${size_${kind}} + 1] = {\n    ${bytes}0x00};\n")
  endforeach()
  string(APPEND entries "    {\"${served_${name}}\", {reinterpret_cast<const char*>(plain${index}), ${size_plain}},\n"
                        "     {reinterpret_cast<const char*>(gz${index}), ${size_gz}}},\n")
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
