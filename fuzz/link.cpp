// The recipient's parsers of outside input, on any bytes: the share link,
// the key fragment and the opened payload. No crash; the link parser's parts
// put back together give the input without what pasting left around it; a
// fragment is accepted exactly when it has one of the two forms with
// canonical fields, writing its fields out again gives the input, and a
// refusal is one of the fixed texts; a payload that reads as a text or a
// file, written again the way the sender's side writes it, reads back the
// same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "sealing/escaping.hpp"
#include "sealing/messages.hpp"
#include "sealing/sealing.hpp"
#include "service/service.hpp"

namespace {

using namespace vesk;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "link: %s\n", what);
  std::abort();
}

bool isBase64Url(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A field as the sender's side writes one: `length` characters that decode
// to `bytes` bytes and encode back to themselves.
bool isField(std::string_view text, std::size_t length, std::size_t bytes) {
  if (text.size() != length || !isBase64Url(text)) return false;
  const auto decoded = decodeBase64Url(text);
  return decoded && decoded->size() == bytes && encodeBase64Url(asBytes(*decoded)) == text;
}

bool isFragment(std::string_view text) {
  if (text.starts_with("k1.")) return isField(text.substr(3), 43, 32);
  if (!text.starts_with("p1.") || text.size() != 107) return false;
  return text[25] == '.' && text[42] == '.' && isField(text.substr(3, 22), 22, 16) &&
         isField(text.substr(26, 16), 16, 12) && isField(text.substr(43), 64, 48);
}

void checkLink(std::string_view input) {
  // What pasting left around the link comes off at once, from its ends only.
  const std::string_view pasted = pastedLink(input);
  if (pastedLink(pasted) != pasted) fault("a pasted link cleaned twice loses more");
  if (pasted.data() < input.data() || pasted.data() + pasted.size() > input.data() + input.size()) {
    fault("a pasted link cleaned is not part of the input");
  }
  const auto parts = parseShareLink(input);
  if (!parts) {
    if (parts.error().kind != FailureKind::damagedLink) fault("a link refused with another kind");
    return;
  }
  // The mark is "#", or "%23" standing for it.
  const std::string head = parts->base + "/s/" + parts->id;
  const std::string fragment(parts->fragment.text());
  if (head + "#" + fragment != pasted && head + "%23" + fragment != pasted) {
    fault("parts do not make the link");
  }
  if (parts->id.size() != 22 || !isBase64Url(parts->id)) fault("an id of another shape");
  if (fragment.find('#') != std::string_view::npos) fault("a fragment holding #");
}

void checkFragment(std::string_view input) {
  const auto fragment = parseKeyFragment(input);
  if (fragment.has_value() != isFragment(input)) fault("fragment accepted against the reference");
  if (!fragment) {
    if (fragment.error().kind != FailureKind::damagedLink) fault("a fragment refused with another kind");
    // Refusals are fixed texts, so none can quote what it refused.
    const std::string& message = fragment.error().message;
    const std::size_t whole = input.starts_with("k1.") ? 46 : 107;
    const bool offByLength = (input.size() < whole && message == messages::keyCutShort(input.size(), whole)) ||
                             (input.size() > whole && message == messages::extraAfterKey(input.size(), whole));
    const bool known = offByLength || message == messages::kNoFragment || message == messages::kUnknownFragmentForm ||
                       message == messages::badFragmentField("content key", 43) ||
                       message == messages::badFragmentField("salt", 22) ||
                       message == messages::badFragmentField("nonce", 16) ||
                       message == messages::badFragmentField("wrapped key", 64);
    if (!known) fault("a refusal that is not one of the fixed texts");
    return;
  }
  std::string again;
  if (!fragment->needsPassphrase()) {
    again = "k1." + encodeBase64Url(fragment->contentKey.bytes());
  } else {
    const std::span<const std::uint8_t> wrapped = fragment->wrappedKey.bytes();
    again = "p1." + encodeBase64Url(fragment->salt.bytes()) + "." + encodeBase64Url(wrapped.first(12)) +
            "." + encodeBase64Url(wrapped.subspan(12));
  }
  if (again != input) fault("fragment fields do not write back to the input");
}

// The payload text the sender's side writes for a content.
std::string written(const SecretContent& content) {
  const auto escaped = [](std::string_view text) {
    std::string out(escaping::escapedLength(text), '\0');
    escaping::writeEscaped(text, out.data());
    return out;
  };
  if (content.kind == SecretContent::Kind::text) {
    return R"({"b":")" + escaped(asText(content.bytes)) + R"(","k":"text"})";
  }
  return R"({"b":")" + encodeBase64(content.bytes) + R"(","k":"file","n":")" + escaped(content.name) +
         R"("})";
}

void checkPayload(std::string_view input) {
  std::vector<std::uint8_t> buffer(input.begin(), input.end());
  const auto content = readPayload(buffer);
  if (!content) {
    if (content.error().kind != FailureKind::unreadableSecret) fault("payload refused with another kind");
    return;
  }
  const std::string bytes(asText(content->bytes));
  for (std::size_t pos = 0; pos < bytes.size() && content->kind == SecretContent::Kind::text;) {
    const auto code = decodeUtf8(bytes, pos);
    if (!code) fault("a text read back that is not UTF-8");
    pos += code->length;
  }
  std::string again = written(*content);
  std::vector<std::uint8_t> second(again.begin(), again.end());
  const auto reread = readPayload(second);
  if (!reread) fault("a payload written again does not read");
  if (reread->kind != content->kind || asText(reread->bytes) != bytes || reread->name != content->name) {
    fault("a payload written again reads back otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLink(input);
  checkFragment(input);
  checkPayload(input);
  return 0;
}
