#include "service/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace vesk {
namespace {

std::string wholeBody(const UploadBody& body) {
  std::string text(body.size(), '\0');
  EXPECT_EQ(body.read(0, {text.data(), text.size()}), text.size());
  return text;
}

std::vector<std::uint8_t> countingBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(UploadBody, ExactBytes) {
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  const std::vector<std::uint8_t> ab = {'a', 'b'};
  const std::vector<std::uint8_t> high = {0xfb, 0xff};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    UploadLimits limits;
    std::string want;
  };
  const Case cases[] = {
      {"defaults", abc, {0, false, 86400, 1},
       R"({"available_in":0,"burn":false,"ciphertext":"YWJj","expires_in":86400,"max_views":1})"},
      {"padding and burn", ab, {30, true, 60, 0},
       R"({"available_in":30,"burn":true,"ciphertext":"YWI=","expires_in":60,"max_views":0})"},
      {"plus and slash, negative views", high, {0, false, 1, -3},
       R"({"available_in":0,"burn":false,"ciphertext":"+/8=","expires_in":1,"max_views":-3})"},
      {"empty blob, extreme values", {}, {INT64_MAX, false, INT64_MIN, INT64_MIN},
       R"({"available_in":9223372036854775807,"burn":false,"ciphertext":"",)"
       R"("expires_in":-9223372036854775808,"max_views":-9223372036854775808})"},
  };
  for (const Case& c : cases) {
    const UploadBody body(c.blob, c.limits);
    EXPECT_EQ(body.size(), c.want.size()) << c.name;
    EXPECT_EQ(wholeBody(body), c.want) << c.name;
  }
}

// libcurl asks for the body in pieces of its own choosing and may rewind:
// every offset and every piece size must give the same bytes. Each piece
// goes into a buffer of exactly its size, so a write past it shows up under
// the address sanitizer.
TEST(UploadBody, ReadFromAnyOffsetInAnyPieceSize) {
  for (std::size_t blobSize : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 31u, 32u, 33u}) {
    const std::vector<std::uint8_t> blob = countingBytes(blobSize);
    const UploadBody body(blob, {5, true, 3600, 2});
    const std::string want =
        R"({"available_in":5,"burn":true,"ciphertext":")" + encodeBase64(blob) +
        R"(","expires_in":3600,"max_views":2})";
    ASSERT_EQ(body.size(), want.size()) << blobSize;
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 64u}) {
      for (std::size_t start = 0; start <= want.size(); ++start) {
        std::string got;
        for (std::size_t offset = start;;) {
          auto buffer = std::make_unique<char[]>(piece);
          const std::size_t n = body.read(offset, {buffer.get(), piece});
          ASSERT_LE(n, piece);
          if (n == 0) break;
          got.append(buffer.get(), n);
          offset += n;
        }
        ASSERT_EQ(got, want.substr(start))
            << "blob " << blobSize << " piece " << piece << " start " << start;
      }
    }
  }
}

TEST(UploadBody, ReadPastTheEndGivesNothing) {
  const std::vector<std::uint8_t> blob = countingBytes(10);
  const UploadBody body(blob, {});
  char buffer[8];
  EXPECT_EQ(body.read(body.size(), buffer), 0u);
  EXPECT_EQ(body.read(body.size() + 100, buffer), 0u);
}

}  // namespace
}  // namespace vesk
