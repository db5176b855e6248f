// The one shape of every line the service logs on standard error:
//
//   2026-12-18T07:20:01.123Z info  request   POST /vesk/api/cli 201 52 1.3ms
//
// the time in UTC with milliseconds, a level, a subject, then the words.
// Level and subject come from fixed sets and are padded to one width, so a
// reader (or grep, or awk) finds each field in its place whatever logged it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::server {

// error: something failed (a request, a sweep, a reload); warn: the
// service runs, but not as it was set up to; info: the rest.
enum class LogLevel { error, warn, info };

// What a line is about.
enum class LogSubject {
  start,      // the start line
  request,    // one line per request answered
  upload,     // an upload that failed inside the service
  open,       // an open that failed inside the service
  storage,    // the database failed a request
  sweep,      // what a sweep deleted, or why it failed
  readiness,  // why the store did not answer a readiness check
  reload,     // SIGHUP: what was read again
  memory,     // the locked memory for secrets
  stop,       // the stop, from the signal to the last line
};

std::string_view logLevelName(LogLevel level);
std::string_view logSubjectName(LogSubject subject);

// The line for `words` logged at `millis` (since the Unix epoch), without
// its line feed. A control character in `words` (a line feed in a
// database's message, say) is written as \xHH, so a line is always one
// line and cannot pass for another.
std::string formatLogLine(std::int64_t millis, LogLevel level, LogSubject subject, std::string_view words);

// Receives one entry of the log; called from any thread of the server,
// possibly at the same time.
using LogSink = std::function<void(LogLevel level, LogSubject subject, std::string_view words)>;

}  // namespace vesk::server
