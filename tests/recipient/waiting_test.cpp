// An open that finds every view left leased by someone else's open waits as
// the service asks, says so once, and gives up after the longest wait; the
// wait asked for is kept to a few seconds. The test's own clock stands in
// for the time waited.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/scripted_service.hpp"
#include "recipient/recipient.hpp"

namespace vesk {
namespace {

using std::chrono::seconds;

std::string inUseAnswer(const std::string& retryAfter) {
  const std::string body = R"({"error":"Someone else is opening it.","code":"in_use"})";
  return "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n" +
         (retryAfter.empty() ? std::string() : "Retry-After: " + retryAfter + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(OpenWhileInUse, WaitsAsAskedWithinTheLongestWait) {
  struct Case {
    const char* retryAfter;
    int requests;  // the first, then one after each wait
  };
  const Case cases[] = {
      {"5", 25},
      {"", 61},        // none said: 2 seconds
      {"86400", 25},   // no more than 5 seconds a time
      {"0", 121},      // no less than a second
      {"soon", 61},
  };
  for (const Case& c : cases) {
    const std::string answer = inUseAnswer(c.retryAfter);
    const test::ScriptedService service([&answer](int) { return answer.c_str(); });
    OpenOptions options;
    options.link.assign("http://127.0.0.1:" + std::to_string(service.port()) + "/s/" +
                        std::string(22, 'A') + "#k1." + std::string(43, 'A'));
    std::chrono::steady_clock::time_point clock{};
    seconds waited{0};
    std::vector<std::string> notes;
    OpenSurroundings around;
    around.now = [&clock] { return clock; };
    around.wait = [&clock, &waited](seconds pause) {
      clock += pause;
      waited += pause;
    };
    around.note = [&notes](std::string_view note) { notes.emplace_back(note); };

    const auto opened = runOpen(options, around);
    const std::string where = std::string("Retry-After ") + c.retryAfter;
    ASSERT_FALSE(opened) << where;
    EXPECT_EQ(statusOf(opened.error().kind), OpenStatus::failure) << where;
    EXPECT_EQ(opened.error().text,
              "someone else was still opening this secret after 2 minutes of waiting; no view was "
              "counted, try again later")
        << where;
    EXPECT_EQ(service.requests(), c.requests) << where;
    EXPECT_LE(waited, kLongestWait) << where;
    ASSERT_EQ(notes.size(), 1u) << where;
    EXPECT_EQ(notes[0],
              "vesk-open: someone else is opening this secret right now; waiting for them to finish "
              "(up to 2 minutes)\n")
        << where;
  }
}

}  // namespace
}  // namespace vesk
