// The service's answer: its status text and the upload answer's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Decodes the upload answer, one JSON value optionally surrounded by white
// space. Returns the id: the last string held by a member named "id" in any
// letter case, empty when there is none or the answer is "null". nullopt when
// the body is not well-formed JSON, holds text after the value, is another
// kind of value than an object or null, or has an id member that is neither
// a string nor null. Escapes are resolved; bytes that are not valid UTF-8
// become U+FFFD.
std::optional<std::string> decodeUploadAnswer(std::string_view body);

// True when the id can stand in a one-line link: no C0 or C1 control
// character and no DEL.
bool isPrintableId(std::string_view id);

// The status text of an HTTP/1.x status line (without its line ending): what
// follows the protocol version and its blank, further leading blanks removed.
std::string_view statusTextOfLine(std::string_view statusLine);

// The status text of an answer that carries no reason phrase (HTTP/2 and
// later): the code, one blank and the standard phrase, which is empty for a
// code that has none.
std::string statusTextOfCode(long code);

// The standard reason phrase of a registered status code, or empty.
std::string_view reasonPhrase(long code);

}  // namespace vesk
