/*
 * Builds the text of one log line from a time, a level, a subject and free words. formatLogLine
 * puts the parts together in order, taking the two names from the switch functions and their
 * column widths from appendPadded. It keeps no state and writes nothing out.
 */
#include "server/log_line.hpp"

#include "common/text.hpp"
#include "server/time_text.hpp"

namespace vesk::server {

namespace {

// The widest name of each set: the words start in one column.
constexpr std::size_t kLevelWidth = 5;
constexpr std::size_t kSubjectWidth = 9;

void appendPadded(std::string& line, std::string_view name, std::size_t width) {
  line += name;
  // The comparison keeps the unsigned subtraction from wrapping when a name is wider than its
  // column.
  line.append(width > name.size() ? width - name.size() : 0, ' ');
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::info: return "info";
  }
  return "info";
}

std::string_view logSubjectName(LogSubject subject) {
  switch (subject) {
    case LogSubject::start: return "start";
    case LogSubject::request: return "request";
    case LogSubject::upload: return "upload";
    case LogSubject::open: return "open";
    case LogSubject::storage: return "storage";
    case LogSubject::sweep: return "sweep";
    case LogSubject::readiness: return "readiness";
    case LogSubject::reload: return "reload";
    case LogSubject::memory: return "memory";
    case LogSubject::stop: return "stop";
  }
  return "start";
}

std::string formatLogLine(std::int64_t millis, LogLevel level, LogSubject subject, std::string_view words) {
  std::string line = rfc3339Millis(millis);
  // The 3 counts the single spaces between fields; an escaped byte takes three characters more
  // than reserved here, and the string then grows.
  line.reserve(line.size() + kLevelWidth + kSubjectWidth + words.size() + 3);
  line += ' ';
  appendPadded(line, logLevelName(level), kLevelWidth);
  line += ' ';
  appendPadded(line, logSubjectName(subject), kSubjectWidth);
  line += ' ';
  for (const char c : words) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHexDigits[byte >> 4];
      line += kHexDigits[byte & 0xf];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace vesk::server
