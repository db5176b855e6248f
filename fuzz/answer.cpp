// The upload answer decoder. Any body: no crash, and wherever a strict JSON
// reader takes the body as well formed, the decoder agrees and finds the
// same id (the last string of a member named id in any letter case). A body
// made by serialising an object whose id is a given text gives back that
// text, escaped or not, with U+FFFD for each byte that is not UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "reference.hpp"
#include "service/answer.hpp"

namespace {

using nlohmann::json;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "answer: %s\n", what);
  std::abort();
}

bool namesId(std::string_view name) {
  return name.size() == 2 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'd';
}

// Follows the reader's events and keeps what the decoder should find.
class IdModel : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(Kind::null); }
  bool boolean(bool) override { return value(Kind::other); }
  bool number_integer(number_integer_t) override { return value(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
  bool string(string_t& text) override {
    if (depth_ == 1 && idMember_) id_ = text;
    return value(Kind::string);
  }
  bool binary(binary_t&) override { return value(Kind::other); }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool start_array(std::size_t) override { return open(Kind::other); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    idMember_ = namesId(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> id() const {
    if (top_ == Kind::null) return std::string();
    if (top_ != Kind::object || badId_) return std::nullopt;
    return id_;
  }

 private:
  enum class Kind { none, null, string, object, other };
  bool value(Kind kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && idMember_ && kind != Kind::string && kind != Kind::null) badId_ = true;
    return true;
  }
  bool open(Kind kind) {
    value(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool idMember_ = false;
  bool badId_ = false;
  Kind top_ = Kind::none;
  std::string id_;
};

void checkAnyBody(std::string_view body) {
  const auto got = vesk::decodeUploadAnswer(body);
  // No well-formed body holds a NUL byte, but the reader takes one for the
  // end of its input.
  if (body.find('\0') != std::string_view::npos) {
    if (got) fault("decoder takes a body with a NUL byte");
    return;
  }
  // The reader skips a leading byte-order mark, which is no JSON white space.
  if (body.starts_with("\xEF\xBB\xBF")) return;
  IdModel model;
  if (!json::sax_parse(body, &model, json::input_format_t::json, true)) {
    // The reader also turns away what the decoder takes on purpose (bytes
    // that are not UTF-8, lone surrogate escapes, numbers past a double), so
    // only its acceptances are a yardstick.
    return;
  }
  if (got != model.id()) fault("decoder disagrees with a strict reader on a well-formed body");
}

void expectId(const std::string& body, const std::string& want) {
  const auto got = vesk::decodeUploadAnswer(body);
  if (!got || *got != want) fault("does not give back the id it was sent");
}

void checkSerialisedId(const std::string& id) {
  const std::string replaced = vesk::fuzz::withReplacements(id);
  for (bool ascii : {false, true}) {
    // The serialiser puts its own U+FFFD for bytes that are not UTF-8; what
    // it wrote is what must come back.
    const std::string body = json{{"id", id}}.dump(-1, ' ', ascii, json::error_handler_t::replace);
    const std::string sent = json::parse(body)["id"].get<std::string>();
    expectId(body, sent);
    expectId(json{{"x", 1}, {"ID", "earlier"}, {"id", id}, {"z", {nullptr, json::object()}}}
                 .dump(2, ' ', ascii, json::error_handler_t::replace),
             sent);
  }
  // Written by hand with the raw bytes: only quotes, backslashes and control
  // characters are escaped, stray bytes are left for the decoder to replace.
  std::string raw = "\r\n {\"Id\" : null, \"iD\":\"";
  for (char byte : id) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      raw += '\\';
      raw += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      raw += escape;
    } else {
      raw += static_cast<char>(c);
    }
  }
  raw += "\", \"id\": null}\t";
  expectId(raw, replaced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    checkSerialisedId(input.ConsumeRemainingBytesAsString());
  } else {
    checkAnyBody(input.ConsumeRemainingBytesAsString());
  }
  return 0;
}
