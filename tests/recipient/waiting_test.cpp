// An open that finds every view left leased by someone else's open tries
// again as the service asks, says so once, and gives up once the hold the
// service announced first has ended (never before the longest wait, never
// past the longest hold); the wait asked for between tries is kept to a few
// seconds. The test's own clock stands in for the time waited.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/scripted_service.hpp"
#include "recipient/recipient.hpp"

namespace vesk {
namespace {

using std::chrono::seconds;

// `leaseEndsIn` is the member's JSON value, or empty for none.
std::string inUseAnswer(const std::string& retryAfter, const std::string& leaseEndsIn) {
  const std::string body = R"({"error":"Someone else is opening it.","code":"in_use")" +
                           (leaseEndsIn.empty() ? std::string() : ",\"lease_ends_in\":" + leaseEndsIn) + "}";
  return "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n" +
         (retryAfter.empty() ? std::string() : "Retry-After: " + retryAfter + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Waited {
  std::expected<Opened, OpenEnd> opened = std::unexpected(OpenEnd{});
  int requests = 0;
  seconds waited{0};
  std::vector<std::string> notes;
};

// Opens against a service that answers every open as in use.
Waited openWhileInUse(const std::string& retryAfter, const std::string& leaseEndsIn) {
  const std::string answer = inUseAnswer(retryAfter, leaseEndsIn);
  const test::ScriptedService service([&answer](int) { return answer.c_str(); });
  OpenOptions options;
  options.link.assign("http://127.0.0.1:" + std::to_string(service.port()) + "/s/" + std::string(22, 'A') +
                      "#k1." + std::string(43, 'A'));
  std::chrono::steady_clock::time_point clock{};
  Waited result;
  OpenSurroundings around;
  around.now = [&clock] { return clock; };
  around.wait = [&clock, &result](seconds pause) {
    clock += pause;
    result.waited += pause;
  };
  around.note = [&result](std::string_view note) { result.notes.emplace_back(note); };
  result.opened = runOpen(options, around);
  result.requests = service.requests();
  return result;
}

TEST(OpenWhileInUse, WaitsAsAskedUntilTheAnnouncedHoldHasEnded) {
  struct Case {
    const char* retryAfter;
    const char* leaseEndsIn;  // JSON, or empty: not said
    int requests;             // the first, then one after each wait
    seconds longest;          // the wait given up at
  };
  const Case cases[] = {
      {"5", "", 25, kLongestWait},
      {"", "", 61, kLongestWait},       // no retry said: 2 seconds
      {"86400", "", 25, kLongestWait},  // no more than 5 seconds a time
      {"0", "", 121, kLongestWait},     // no less than a second
      {"soon", "", 61, kLongestWait},
      // A hold of 287 seconds: waited for, and 5 seconds more.
      {"5", "287", 59, seconds(292)},
      // A short hold: the longest wait still holds.
      {"5", "30", 25, kLongestWait},
      // A hold beyond any the service keeps: the longest hold.
      {"5", "99999999", 721, kLongestHold},
      // A figure that is no whole number of seconds is passed over.
      {"5", "\"287\"", 25, kLongestWait},
      {"5", "-3", 25, kLongestWait},
  };
  for (const Case& c : cases) {
    const std::string where = std::string("Retry-After ") + c.retryAfter + ", lease_ends_in " + c.leaseEndsIn;
    const Waited run = openWhileInUse(c.retryAfter, c.leaseEndsIn);
    ASSERT_FALSE(run.opened) << where;
    EXPECT_EQ(statusOf(run.opened.error().kind), OpenStatus::failure) << where;
    EXPECT_EQ(run.requests, c.requests) << where;
    EXPECT_LE(run.waited, c.longest) << where;
    EXPECT_GT(run.waited + seconds(5), c.longest) << where;
    EXPECT_EQ(run.notes.size(), 1u) << where;
  }
}

TEST(OpenWhileInUse, SaysHowLongTheHoldHasLeftAndWhatEndsIt) {
  const std::string keptBusy =
      "anyone holding the link can keep the secret in use by opening it again: if that is not you, tell the "
      "sender, whose delete (vesk-open --delete, or the sender's page) ends it";
  struct Case {
    const char* leaseEndsIn;
    std::string note;
    std::string failure;
  };
  const Case cases[] = {
      {"",
       "vesk-open: someone else is opening this secret right now; waiting for them to finish (up to 2 minutes)\n"
       "vesk-open: " + keptBusy + "\n",
       "someone else was still opening this secret after 2 minutes of waiting; " + keptBusy +
           "; no view was counted, try again later"},
      {"287",
       "vesk-open: someone else is opening this secret right now, and their hold on it ends in 4 minutes "
       "47 seconds; waiting for them to finish (up to 4 minutes 52 seconds)\nvesk-open: " + keptBusy + "\n",
       "someone else was still opening this secret after 4 minutes 52 seconds of waiting, past the end of the "
       "hold it had then: their open went on, or it was opened again; " + keptBusy +
           "; no view was counted, try again later"},
  };
  for (const Case& c : cases) {
    const Waited run = openWhileInUse("5", c.leaseEndsIn);
    ASSERT_FALSE(run.opened) << c.leaseEndsIn;
    ASSERT_EQ(run.notes.size(), 1u) << c.leaseEndsIn;
    EXPECT_EQ(run.notes[0], c.note);
    EXPECT_EQ(run.opened.error().text, c.failure);
  }
}

}  // namespace
}  // namespace vesk
