/*
 * Checks JsonReader by the events it hands to its handler and the status it ends with. Transcript
 * flattens the events into one string, and readInParts feeds a text in pieces of a chosen size and
 * then finishes it. Comparing the two results across piece sizes shows whether a cut changes the
 * outcome.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk {
namespace {

using Status = JsonReader::Status;

// Writes the events down, one short token each, string pieces joined.
class Transcript final : public JsonHandler {
 public:
  bool objectStart() override { return add("{"); }
  bool objectEnd() override { return add("}"); }
  bool arrayStart() override { return add("["); }
  bool arrayEnd() override { return add("]"); }
  bool key(std::string_view name, bool cut) override { return add("k:" + std::string(name) + (cut ? "~" : "")); }
  bool stringStart() override { return add("s:"); }
  bool stringPiece(std::string_view piece) override {
    // Pieces are joined without a blank between them, so the transcript stays the same however the
    // reader splits a string.
    text += piece;
    return true;
  }
  bool stringEnd() override { return add("/s"); }
  bool number(std::string_view written, bool cut) override {
    return add("n:" + std::string(written) + (cut ? "~" : ""));
  }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool null() override { return add("null"); }

  std::string text;
  std::string stopAt;  // the event that refuses

 private:
  bool add(const std::string& event) {
    // The event is written down before it is compared, so a refused event is still the last one in
    // the transcript.
    text += event + " ";
    return event != stopAt;
  }
};

struct Outcome {
  Status status;
  std::string events;
};

Outcome readInParts(std::string_view text, std::size_t step, const std::string& stopAt = {}) {
  Transcript transcript;
  transcript.stopAt = stopAt;
  JsonReader reader(transcript);
  Status status = Status::more;
  // Feeding goes on after done, because later text can still spoil a complete value: in "{} x" the
  // x may come parts after the closing brace.
  for (std::size_t at = 0; at < text.size() && (status == Status::more || status == Status::done); at += step) {
    status = reader.feed(text.substr(at, step));
  }
  // Only finish can settle a text such as "12", where another digit might have followed. An empty
  // text never enters the loop and gets its status here alone. A failure from feed is kept as it
  // is.
  if (status == Status::more || status == Status::done) status = reader.finish();
  return {status, transcript.text};
}

TEST(JsonReader, EventsAndOutcomeDoNotDependOnTheCuts) {
  struct Case {
    std::string text;
    Status want;
    std::string events;  // checked when not empty
  };
  // Longer than the 64 characters of a name that reach the handler: the key event then carries the
  // first 64 with cut set, shown as "~".
  const std::string longName(70, 'a');
  const Case cases[] = {
      {R"( {"a":[1,-2.5e3,true,null],"b":"x\u00e9\ud83d\ude00y"} )", Status::done,
       "{ k:a [ n:1 n:-2.5e3 true null ] k:b s: x\u00e9\U0001F600y/s } "},
      {"\"" + longName + "\":1", Status::malformed, ""},
      {"{\"" + longName + "\":1}", Status::done, "{ k:" + longName.substr(0, 64) + "~ n:1 } "},
      {"12", Status::done, "n:12 "},
      {"{} x", Status::malformed, ""},
      {"{}{}", Status::malformed, ""},
      {"[01]", Status::malformed, ""},
      {R"("\ud800")", Status::malformed, ""},    // a lone surrogate
      {"\"\xed\xa0\x80\"", Status::malformed, ""},  // a surrogate in UTF-8
      {"\"\xc0\xaf\"", Status::malformed, ""},      // an overlong form
      {"\"a\nb\"", Status::malformed, ""},          // a raw control character
      {"[1,]", Status::malformed, ""},
      {"{\"a\" 1}", Status::malformed, ""},
      {"", Status::malformed, ""},
  };
  for (const Case& c : cases) {
    const Outcome whole = readInParts(c.text, c.text.size() + 1);
    EXPECT_EQ(whole.status, c.want) << c.text;
    if (!c.events.empty()) {
      EXPECT_EQ(whole.events, c.events) << c.text;
    }
    // Steps count bytes, so the small ones also cut inside escapes, surrogate pairs and multi-byte
    // characters.
    for (std::size_t step = 1; step <= c.text.size(); ++step) {
      const Outcome parts = readInParts(c.text, step);
      EXPECT_EQ(parts.status, whole.status) << c.text << " in parts of " << step;
      // A malformed text may have shown a few events before its fault.
      if (whole.status == Status::done) {
        EXPECT_EQ(parts.events, whole.events) << c.text << " in parts of " << step;
      }
    }
  }
}

TEST(JsonReader, NestingIsBounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 64 open arrays are still read; the 65th makes the text malformed.
  EXPECT_EQ(readInParts(nested(64), 7).status, Status::done);
  EXPECT_EQ(readInParts(nested(65), 7).status, Status::malformed);
}

TEST(JsonReader, AHandlerThatRefusesStopsTheReader) {
  // In parts of 3 the 1 ends the second part, and the comma opening the third completes the
  // number. The refusal comes there, so "b" is never reported.
  const Outcome outcome = readInParts(R"({"a":1,"b":2})", 3, "n:1");
  EXPECT_EQ(outcome.status, Status::stopped);
  EXPECT_EQ(outcome.events, "{ k:a n:1 ");
}

TEST(JsonReader, TellsWhereAMalformedTextWentWrong) {
  Transcript transcript;
  JsonReader reader(transcript);
  EXPECT_EQ(reader.feed(R"({"a":)"), Status::more);
  EXPECT_EQ(reader.feed(" 1x}"), Status::malformed);
  // The offset counts from zero across feeds: the first part holds 5 bytes, the blank is at 5, the
  // 1 at 6 and the x at 7.
  EXPECT_EQ(reader.offset(), 7u);
}

TEST(JsonReader, StrayBytesPassWhenTheHandlerMendsThem) {
  Transcript transcript;
  // The byte 0xff cannot occur in UTF-8; with this option it reaches the handler unchanged.
  EXPECT_EQ(readJson("\"a\xff\"", transcript, {.passStrayBytes = true}), Status::done);
  EXPECT_EQ(transcript.text, "s: a\xff/s ");
}

}  // namespace
}  // namespace vesk
