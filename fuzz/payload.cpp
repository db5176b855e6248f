// The payload writer. Its JSON text must match the escaping rules byte for
// byte, and a strict JSON reader must read back exactly the secret: a text
// on standard input as it is, and one that is not well-formed UTF-8 turned
// away; a file's bytes through base64, its name with U+FFFD for each stray
// byte. The
// input is fed as standard input, as a file whose size changes while it is
// read, and as a text escaped over itself.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "reference.hpp"
#include "sealing/escaping.hpp"
#include "sealing/reading.hpp"
#include "sealing/sealing.hpp"

namespace {

using vesk::fuzz::scalarAt;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "payload: %s\n", what);
  std::abort();
}

// The JSON string form, quotation marks left out.
std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto s = scalarAt(text, pos);
    if (!s) {
      out += "\\ufffd";
      ++pos;
      continue;
    }
    const char32_t c = s->value;
    char six[8];
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      std::snprintf(six, sizeof six, "\\u%04x", static_cast<unsigned>(c));
      out += six;
    } else {
      out.append(text.substr(pos, s->length));
    }
    pos += s->length;
  }
  return out;
}

bool blank(std::string_view text) { return vesk::fuzz::trimmed(text).empty(); }

// One descriptor whose contents each run replaces.
int scratchFile(std::string_view contents) {
  static const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) fault("cannot make the scratch file");
  if (!contents.empty() &&
      pwrite(fd, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size())) {
    fault("cannot fill the scratch file");
  }
  if (lseek(fd, 0, SEEK_SET) != 0) fault("cannot rewind the scratch file");
  return fd;
}

std::string textOf(const vesk::Payload& payload) {
  return std::string(vesk::asText(payload.text()));
}

nlohmann::json readBack(const std::string& text) {
  // The reader is strict: one value, nothing after it, valid UTF-8.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) fault("payload is not a JSON object");
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) fault("payload member is not a string");
  }
  return json;
}

void checkText(std::string_view secret) {
  const auto payload = vesk::buildPayload("", scratchFile(secret));
  if (blank(secret)) {
    if (payload || payload.error().message != "nothing on stdin (use --file, or pipe the secret in)") {
      fault("a blank secret is not turned away with its message");
    }
    return;
  }
  if (!vesk::fuzz::isWellFormed(secret)) {
    if (payload || payload.error().message != "standard input is not UTF-8 text; to share its "
                                                "bytes exactly, use -file /dev/stdin") {
      fault("a secret that is not UTF-8 is not turned away with its message");
    }
    return;
  }
  if (!payload) fault("a secret on standard input fails");
  const std::string text = textOf(*payload);
  if (text != "{\"b\":\"" + escaped(secret) + "\",\"k\":\"text\"}") fault("text payload not as written");
  const nlohmann::json json = readBack(text);
  if (json.size() != 2 || json.value("k", "") != "text") fault("text payload has other members");
  if (json["b"].get<std::string>() != secret) fault("text payload does not read back as the secret");
}

void checkFile(std::string_view name, std::size_t expected, std::string_view contents) {
  // The size the file had when opened may differ from what is read, as when
  // it grows or shrinks meanwhile; the payload holds what was read.
  const auto payload =
      vesk::reading::readFilePayload(scratchFile(contents), expected, "scratch", name);
  if (!payload) fault("reading the file fails");
  const std::string text = textOf(*payload);
  const std::string body = vesk::encodeBase64(vesk::asBytes(contents));
  if (text != "{\"b\":\"" + body + "\",\"k\":\"file\",\"n\":\"" + escaped(name) + "\"}") {
    fault("file payload not as written");
  }
  const nlohmann::json json = readBack(text);
  if (json.size() != 3 || json.value("k", "") != "file") fault("file payload has other members");
  const auto bytes = vesk::decodeBase64(json["b"].get<std::string>());
  if (!bytes || *bytes != contents) fault("file payload does not read back as the file");
  if (json["n"].get<std::string>() != vesk::fuzz::withReplacements(name)) {
    fault("file name does not read back");
  }
}

// The text escaped where it stands, at the end of the room its escaped form
// takes, as standard input is: the same as the reference's escaping.
void checkOverItself(const std::string& text) {
  const std::string want = escaped(text);
  const vesk::escaping::EscapedSize size = vesk::escaping::measureEscaped(text);
  if (size.length != want.size()) fault("escaped length is off");
  if (size.wellFormed != vesk::fuzz::isWellFormed(text)) fault("UTF-8 verdict is off");
  std::string room(want.size(), '\0');
  char* start = room.data() + room.size() - text.size();
  if (!text.empty()) std::memcpy(start, text.data(), text.size());
  char* end = vesk::escaping::writeEscaped({start, text.size()}, room.data());
  if (end != room.data() + room.size()) fault("written length differs from the escaped length");
  if (room != want) fault("text escaped over itself is written differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      checkText(input.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      const std::string name = input.ConsumeRandomLengthString(64);
      const auto expectedPick = input.ConsumeIntegral<std::uint16_t>();
      const std::string contents = input.ConsumeRemainingBytesAsString();
      checkFile(name, expectedPick % (2 * contents.size() + 2), contents);
      break;
    }
    default:
      checkOverItself(input.ConsumeRemainingBytesAsString());
      break;
  }
  return 0;
}
