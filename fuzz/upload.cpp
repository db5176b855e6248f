// The upload body reader. Any body, fed in pieces of any size: no crash, the
// same outcome whatever the pieces, and agreement with a strict JSON reader
// and a plain model of the upload's rules: a body is accepted exactly when
// it is one well-formed JSON object (nested at most 64 deep) whose five
// members appear once each with the right types and values in range, and
// then the limits and the decoded blob are the model's.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/upload_reader.hpp"

namespace {

using nlohmann::json;
using vesk::server::NewSecret;
using vesk::server::Refusal;
using vesk::server::UploadBounds;
using vesk::server::UploadReader;

// expected() measures the blob and the lifetime against the same bounds the reader is built with;
// with two sets they would disagree on bodies near a limit.
constexpr UploadBounds kBounds{300, 1000};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "upload: %s\n", what);
  std::abort();
}

// Strict base64, written plainly: whole groups of four, "=" only at the end
// of the last group, unused bits zero.
std::optional<std::vector<std::uint8_t>> strictBase64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    int pad = 0;
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[g + i];
      if (c == '=') {
        // One character carries only six bits, less than a byte, so padding cannot begin before
        // the third place of a group.
        if (!last || i < 2) return std::nullopt;
        ++pad;
        value <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const std::size_t at = alphabet.find(c);
      if (at == std::string::npos) return std::nullopt;
      value = value << 6 | static_cast<unsigned>(at);
    }
    const std::uint8_t b[3] = {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value)};
    // The bits left over after the last whole byte land at the top of the next one. "QQ==" gives
    // 0x410000 and passes as the one byte 0x41, while "QR==" gives 0x411000, whose second byte
    // 0x10 is refused.
    if (pad == 2 && (b[1] != 0 || b[2] != 0)) return std::nullopt;
    if (pad == 1 && b[2] != 0) return std::nullopt;
    out.insert(out.end(), b, b + 3 - pad);
  }
  return out;
}

// What the strict reader says of the top-level object's members.
class Model : public nlohmann::json_sax<json> {
 public:
  // Each scalar keeps its JSON type on the way into members_, so that expected() can tell 1 from
  // 1.0 or "1".
  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(v)); }
  bool binary(binary_t&) override { return scalar(json()); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name;
      // By the time a name comes again its first value is already stored, so finding it in
      // members_ proves a repeat, whatever that value was.
      if (members_.count(name) != 0) duplicate_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The upload the model accepts, or nullopt.
  std::optional<NewSecret> expected() const {
    if (!topObject_ || duplicate_ || maxDepth_ > 64) return std::nullopt;
    const auto integer = [&](const char* name) -> std::optional<std::int64_t> {
      const auto found = members_.find(name);
      if (found == members_.end() || !found->second.is_number_integer()) return std::nullopt;
      // is_number_integer() also holds for unsigned values, which the parser uses for integers
      // without a minus sign. 9223372036854775808 fits in 64 unsigned bits but would turn negative
      // in get<std::int64_t>(), so it is refused first.
      if (found->second.is_number_unsigned() &&
          found->second.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return found->second.get<std::int64_t>();
    };
    const auto available = integer("available_in");
    const auto expires = integer("expires_in");
    const auto views = integer("max_views");
    const auto burn = members_.find("burn");
    const auto text = members_.find("ciphertext");
    if (!available || !expires || !views || burn == members_.end() || !burn->second.is_boolean() ||
        text == members_.end() || !text->second.is_string()) {
      return std::nullopt;
    }
    const auto blob = strictBase64(text->second.get<std::string>());
    if (!blob || blob->size() < vesk::kSealedOverhead || blob->size() > kBounds.maxBlobBytes) return std::nullopt;
    // With expires_in 60, available_in may be 0 to 59; with expires_in 1, only 0 fits.
    if (*views < 1 || *expires < 1 || *expires > kBounds.maxLifetime || *available < 0 || *available >= *expires) {
      return std::nullopt;
    }
    NewSecret secret;
    secret.blob.chunks.push_back(*blob);
    secret.availableIn = *available;
    secret.expiresIn = *expires;
    secret.maxViews = *views;
    secret.burn = burn->second.get<bool>();
    return secret;
  }

 private:
  bool scalar(json value) {
    if (depth_ == 1) members_[key_] = std::move(value);
    return true;
  }
  // The depth is compared before it is raised, so a depth_ of 1 here means a container that is
  // itself a member's value. What it holds is read at depth 2 or more and leaves members_ alone.
  bool open(bool object) {
    if (depth_ == 0) topObject_ = object;
    if (depth_ == 1) members_[key_] = json::array();  // a container: the wrong type for every member
    ++depth_;
    if (depth_ > maxDepth_) maxDepth_ = depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t maxDepth_ = 0;
  bool topObject_ = false;
  bool duplicate_ = false;
  std::string key_;
  std::map<std::string, json> members_;
};

// step must be at least 1, or the loop would never move on. substr() shortens the last piece, and
// an empty body goes straight to finish(). The callback answers true to any number, so it cannot
// be what makes two runs differ.
std::expected<NewSecret, Refusal> readInPieces(std::string_view body, std::size_t step) {
  UploadReader reader(kBounds, [](std::uint64_t) { return true; });
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (auto refusal = reader.feed(body.substr(at, step))) return std::unexpected(*refusal);
  }
  return reader.finish();
}

bool same(const NewSecret& a, const NewSecret& b) {
  // The reader may cut a blob into other chunks when step changes, and the model has a single one,
  // so the chunks are joined before they are compared.
  std::vector<std::uint8_t> x, y;
  for (const auto& c : a.blob.chunks) x.insert(x.end(), c.begin(), c.end());
  for (const auto& c : b.blob.chunks) y.insert(y.end(), c.begin(), c.end());
  return x == y && a.availableIn == b.availableIn && a.expiresIn == b.expiresIn && a.maxViews == b.maxViews &&
         a.burn == b.burn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // FuzzedDataProvider takes integers from the end of the input, so a corpus entry is the body
  // followed by one byte for the step: a last byte of 35 gives 1 + 35 % 16 = 4.
  const std::size_t step = provider.ConsumeIntegralInRange<std::size_t>(1, 16);
  const std::string body = provider.ConsumeRemainingBytesAsString();

  // One more than the size keeps the step above zero for an empty body and still takes any body in
  // one piece.
  const auto whole = readInPieces(body, body.size() + 1);
  const auto pieces = readInPieces(body, step);
  // This check must come first: the next two read the value or the error of both results, which is
  // valid only when they agree on which one they hold.
  if (whole.has_value() != pieces.has_value()) fault("the outcome depends on how the body is cut");
  if (whole && !same(*whole, *pieces)) fault("the upload depends on how the body is cut");
  if (!whole && (whole.error().status != pieces.error().status || whole.error().code != pieces.error().code)) {
    fault("the refusal depends on how the body is cut");
  }

  Model model;
  const bool wellFormed = json::sax_parse(body, &model, json::input_format_t::json, true);
  // The callbacks may have filled much of the model before a syntax error shows, so expected() is
  // asked only after a successful parse.
  const std::optional<NewSecret> expected = wellFormed ? model.expected() : std::nullopt;
  if (expected.has_value() != whole.has_value()) {
    fault(expected ? "a body the model accepts was refused" : "a body the model refuses was accepted");
  }
  if (expected && !same(*expected, *whole)) fault("the upload differs from the model's");
  if (!whole) {
    const int status = whole.error().status;
    if (status != 400 && status != 413) fault("a refusal with an unexpected status");
  }
  return 0;
}
