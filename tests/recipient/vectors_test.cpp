// The shared interoperability vectors, opened the way vesk-open opens a
// secret: the blob unwrapped from the open's answer, the fragment read, the
// key unwrapped, the blob opened and the payload read, the file's name
// reduced. The viewer page's browser test
// opens the same file and must come to the same results.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "recipient/recipient.hpp"
#include "sealing/sealing.hpp"

namespace vesk {
namespace {

std::string outcome(FailureKind kind) {
  switch (kind) {
    case FailureKind::damagedLink: return "damaged_link";
    case FailureKind::wrongPassphrase: return "wrong_passphrase";
    case FailureKind::damagedSecret: return "damaged_secret";
    case FailureKind::unreadableSecret: return "unreadable";
    default: return "other failure";
  }
}

std::string decoded(const nlohmann::json& base64) {
  const auto bytes = decodeBase64(base64.get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(InteropVectors, EveryVectorOpensAsExpected) {
  std::ifstream in(VESK_INTEROP_VECTORS);
  ASSERT_TRUE(in) << "cannot read " << VESK_INTEROP_VECTORS;
  const auto file = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& vector : file["vectors"]) {
    const std::string name = vector["name"];
    const std::string expect = vector["expect"];
    // The blob as one open gets it: wrapped under that open's key, which
    // unwraps to the blob kept.
    const auto wrapKey = decodeBase64Url(vector["wrap_key"].get<std::string>());
    ASSERT_TRUE(wrapKey.has_value()) << name;
    const std::string wrapped = decoded(vector["wrapped"]);
    std::vector<std::uint8_t> blob(wrapped.begin(), wrapped.end());
    ASSERT_TRUE(unwrapServedBlob(asBytes(*wrapKey), blob)) << name;
    ASSERT_EQ(asText(blob), decoded(vector["blob"])) << name;

    // The steps of opening, each of which may end it with a kind.
    const auto opened = [&]() -> Result<SecretContent> {
      auto fragment = parseKeyFragment(vector["fragment"].get<std::string>());
      if (!fragment) return std::unexpected(fragment.error());
      SecretBuffer key;
      if (fragment->needsPassphrase()) {
        auto unwrapped = unwrapContentKey(*fragment, vector.value("passphrase", ""));
        if (!unwrapped) return std::unexpected(unwrapped.error());
        key = std::move(*unwrapped);
      } else {
        key = SecretBuffer(fragment->contentKey.bytes());
      }
      auto plain = unsealInPlace(key.bytes(), blob);
      if (!plain) return std::unexpected(plain.error());
      return readPayload(*plain);
    }();
    ++checked;
    if (!opened) {
      EXPECT_EQ(outcome(opened.error().kind), expect) << name << ": " << opened.error().message;
      continue;
    }
    ASSERT_EQ(opened->kind == SecretContent::Kind::text ? "text" : "file", expect) << name;
    if (expect == "text") {
      EXPECT_EQ(asText(opened->bytes), decoded(vector["text"])) << name;
    } else {
      EXPECT_EQ(asText(opened->bytes), decoded(vector["bytes"])) << name;
      EXPECT_EQ(opened->name, vector["file_name"].get<std::string>()) << name;
      EXPECT_EQ(safeFileName(opened->name), vector["save_as"].get<std::string>()) << name;
    }
  }
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace vesk
