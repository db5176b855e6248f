// The passphrase file is read and judged before anything is fetched: the
// link below names a service that is never reached.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "recipient/recipient.hpp"

namespace vesk {
namespace {

// A link whose key is wrapped with a passphrase ("correct horse battery staple").
constexpr const char* kLink =
    "https://vesk.invalid/s/AAAAAAAAAAAAAAAAAAAAAA#p1.1F6jjeuGjL_7Kn3lFFUIiw.uyoqQQYqlgMt7mrD."
    "-ak7HN3dFn9QHsom2jUVlKuNxNgW-Z7VgdYz5gYWt_Gv0o_mt_h7dLW0OxZquzJ3";

TEST(PassphraseFile, ItsFirstLineIsJudgedBeforeAnythingIsFetched) {
  char folder[] = "/tmp/vesk-passphrase-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/passphrase";
  const std::string quoted = "\"" + path + "\"";
  constexpr std::size_t kMost = 64 << 10;
  const struct {
    const char* name;
    std::string contents;
    std::string expected;
  } cases[] = {
      {"too long", std::string(kMost + 1, 'x') + "\n",
       "--passphrase-file " + quoted + ": its first line is longer than 64 KiB"},
      {"empty", "\nsecond line\n", "--passphrase-file " + quoted + ": its first line is empty"},
      // The longest line is read whole and only then found wrong.
      {"longest", std::string(kMost, 'x') + "\n",
       "wrong passphrase: it does not open the link's key (or the link was altered); nothing was "
       "fetched and the secret is still there"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
    OpenOptions options;
    options.link.assign(kLink);
    options.output = "-";
    options.passphraseFile = path;
    const auto opened = runOpen(options, OpenSurroundings{});
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, OpenEnd::Kind::failure) << c.name;
    EXPECT_EQ(opened.error().text, c.expected) << c.name;
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace vesk
