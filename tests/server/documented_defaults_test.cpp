// What the shipped files say of each setting's default, held to the
// settings table that --help is written from: the README's settings table,
// the man page, the environment file, the systemd unit and the nginx
// example. A default changed in one place and not in the others fails here.
// The viewer's script, which cannot include the protocol header, is held
// to it the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "server/settings.hpp"
#include "server/store/sqlite_store.hpp"

namespace vesk::server {
namespace {

std::string shipped(const std::string& relative) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) ADD_FAILURE() << relative << " is missing or empty";
  return text;
}

// What --help writes inside "(default …)".
std::string shownText(const SettingDefault& setting) {
  if (setting.value.empty()) return setting.note;
  return setting.note.empty() ? setting.value : setting.value + ": " + setting.note;
}

// `text` without the characters in `marks`, its runs of white space made
// one space.
std::string plain(std::string_view text, std::string_view marks = "") {
  std::string out;
  for (const char c : text) {
    if (marks.find(c) != std::string_view::npos) continue;
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::smatch> allMatches(const std::string& text, const std::regex& pattern) {
  return {std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()};
}
// The matches point into the text, which must outlive them: a temporary
// would be gone before a loop over them began.
std::vector<std::smatch> allMatches(std::string&& text, const std::regex& pattern) = delete;

Settings parsed(std::vector<std::string> args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  const auto got = parseSettings(views, [](const std::string&) { return std::nullopt; });
  if (!got) {
    ADD_FAILURE() << got.error().message;
    return {};
  }
  return got->settings;
}

// The settings that `option` set to `value` makes, to be compared with the
// defaults: a documented default, given, must change nothing.
Settings with(std::string_view option, const std::string& value) {
  return parsed({std::string(option) + "=" + value});
}

// Each "--option (default VALUE…)" in the comments of a configuration file.
std::vector<std::pair<std::string, std::string>> statedInComments(const std::string& file) {
  std::string comments;
  for (const auto& line : allMatches(file, std::regex(R"((?:^|\n)\s*#([^\n]*))"))) comments += line[1].str() + " ";
  std::vector<std::pair<std::string, std::string>> stated;
  const std::string text = plain(comments);
  for (const auto& m : allMatches(text, std::regex(R"((--[a-z-]+) \(default ((?:[^):,; ]|:(?=\S))+))"))) {
    stated.emplace_back(m[1], m[2]);
  }
  return stated;
}

const SettingDefault* settingOf(std::string_view option) {
  static const std::vector<SettingDefault> all = settingDefaults();
  for (const SettingDefault& setting : all) {
    if (setting.option == option) return &setting;
  }
  return nullptr;
}

TEST(DocumentedDefaults, EveryDefaultTheHelpShowsReadsBackAsTheDefault) {
  const Settings defaults = parsed({});
  EXPECT_TRUE(defaults == Settings{});
  for (const SettingDefault& setting : settingDefaults()) {
    if (setting.value.empty()) continue;
    EXPECT_TRUE(with(setting.option, setting.value) == defaults) << setting.option << "=" << setting.value;
  }
}

TEST(DocumentedDefaults, TheReadme) {
  const std::string readme = shipped("README.md");
  const std::size_t start = readme.find("\n### Settings\n");
  ASSERT_NE(start, std::string::npos);
  const std::string table = readme.substr(start, readme.find("\n### ", start + 1) - start);
  // | `--option VALUE` | `VARIABLE` | default | what it bounds |
  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (const auto& m : allMatches(table, std::regex(R"(\n\| `(--[a-z-]+)[^`]*` \| `([A-Z_]+)` \| ?([^|]*) \|)"))) {
    rows[m[1]] = {m[2], plain(m[3].str(), "`")};
  }
  const auto all = settingDefaults();
  EXPECT_EQ(rows.size(), all.size());
  for (const SettingDefault& setting : all) {
    SCOPED_TRACE(setting.option);
    const auto row = rows.find(std::string(setting.option));
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->second.first, setting.variable);
    EXPECT_EQ(row->second.second, shownText(setting));
  }

  // The reserve beside a SQLite database, as the store sizes it.
  std::smatch reserve;
  ASSERT_TRUE(std::regex_search(readme, reserve, std::regex(R"(twice `--max-bytes` and (\d+) MiB)")));
  EXPECT_EQ(std::stoull(reserve[1]), kSpareLogRoom >> 20);
  EXPECT_EQ(spareBytesFor(1), 2 + kSpareLogRoom);

  // The proxy's body bound for the default --max-bytes.
  std::smatch body;
  ASSERT_TRUE(std::regex_search(readme, body, std::regex(R"(default `--max-bytes (\S+)`,\s+(\d+))")));
  EXPECT_EQ(body[1].str(), settingOf("--max-bytes")->value);
  EXPECT_EQ(std::stoull(body[2]), maxRequestBytes(Settings{}.maxBytes));
}

TEST(DocumentedDefaults, TheManPage) {
  const std::string page = shipped("man/vesk-server.8.scd");
  const std::size_t start = page.find("\n# OPTIONS\n");
  ASSERT_NE(start, std::string::npos);
  const std::string options = page.substr(start, page.find("\n# ENVIRONMENT\n") - start);
  // An option's term line ("*--listen* _addr:port_") and its indented text.
  std::map<std::string, std::string> described;
  for (const auto& m : allMatches(options, std::regex(R"(\n\*(--[a-z-]+)\*[^\n]*((?:\n\t[^\n]*)*))"))) {
    described[m[1]] = plain(m[2].str(), "*_");
  }
  for (const SettingDefault& setting : settingDefaults()) {
    SCOPED_TRACE(setting.option);
    const auto text = described.find(std::string(setting.option));
    ASSERT_NE(text, described.end());
    const std::size_t at = text->second.find("Default: ");
    const std::string shown = shownText(setting);
    if (shown.empty()) {
      EXPECT_EQ(at, std::string::npos) << text->second;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << text->second;
    const std::string stated = text->second.substr(at + 9);
    EXPECT_TRUE(stated.starts_with(shown) && stated.size() > shown.size() &&
                std::string_view(".,;").find(stated[shown.size()]) != std::string_view::npos)
        << "the page says: " << stated;
  }
}

TEST(DocumentedDefaults, TheEnvironmentFile) {
  const std::string file = shipped("deploy/systemd/vesk-server.env");
  std::map<std::string, std::string> listed;
  for (const auto& m : allMatches(file, std::regex(R"((?:^|\n)#(VESK_SERVER_[A-Z_]+)=([^\n]*))"))) {
    listed[m[1]] = m[2];
  }
  for (const SettingDefault& setting : settingDefaults()) {
    const auto line = listed.find(std::string(setting.variable));
    ASSERT_NE(line, listed.end()) << setting.variable;
    EXPECT_EQ(line->second, setting.value) << setting.variable;
  }
}

TEST(DocumentedDefaults, TheUnitAndTheNginxExampleComments) {
  for (const char* file : {"deploy/systemd/vesk-server.service.in", "deploy/nginx/vesk.conf"}) {
    const auto stated = statedInComments(shipped(file));
    EXPECT_GE(stated.size(), 3u) << file;
    for (const auto& [option, value] : stated) {
      const SettingDefault* setting = settingOf(option);
      ASSERT_NE(setting, nullptr) << file << ": " << option;
      EXPECT_EQ(value, setting->value) << file << ": " << option;
    }
  }
}

TEST(DocumentedDefaults, TheUnitsMemoryBoundHoldsWhatTheDefaultsLetTheServerHold) {
  const std::string unit = shipped("deploy/systemd/vesk-server.service.in");
  const Settings defaults;
  constexpr std::uint64_t kMiB = 1 << 20;
  // What the unit's sum adds for what no setting bounds: for each store
  // worker a piece of a secret and its reader's SQLite cache, the writer's
  // cache, and the program itself.
  const std::uint64_t perWorker = kBlobChunkBytes + 512 * 1024;
  // The connections the unit's descriptor limit allows, each with its
  // header block, its own state and a send queue holding any answer but an
  // open's (those are counted in the buffered bytes): the viewer's script
  // is the largest.
  std::smatch files;
  ASSERT_TRUE(std::regex_search(unit, files, std::regex(R"(\nLimitNOFILE=(\d+)\n)")));
  const std::uint64_t connections = connectionsAllowed(std::stoull(files[1]), defaults);
  const std::uint64_t perConnection = defaults.maxHeaderBytes + 4 * 1024 + 28 * 1024;
  const std::uint64_t held = defaults.maxBufferedBytes + defaults.storeWorkers * perWorker + 2 * kMiB +
                             connections * perConnection + 64 * kMiB;
  std::smatch sum;
  ASSERT_TRUE(std::regex_search(unit, sum, std::regex(R"(# = (\d+) MiB, rounded up)")));
  EXPECT_EQ(std::stoull(sum[1]), (held + kMiB - 1) / kMiB);
  std::smatch bound;
  ASSERT_TRUE(std::regex_search(unit, bound, std::regex(R"(\nMemoryMax=(\d+)M\n)")));
  EXPECT_GE(std::stoull(bound[1]) * kMiB, held);
  std::smatch stated;
  ASSERT_TRUE(std::regex_search(unit, stated, std::regex(R"(= (\d+) connections)")));
  EXPECT_EQ(std::stoull(stated[1]), connections);

  // The README and the environment file name the unit's bound.
  for (const char* file : {"README.md", "deploy/systemd/vesk-server.env"}) {
    const std::string text = shipped(file);
    const auto named = allMatches(text, std::regex(R"(MemoryMax=? ?\(?`?(\d+)M)"));
    EXPECT_FALSE(named.empty()) << file;
    for (const auto& m : named) EXPECT_EQ(m[1].str(), bound[1].str()) << file;
  }
}

TEST(DocumentedDefaults, TheNginxExampleBoundsRequestsAsAnInstanceDoes) {
  const std::string conf = shipped("deploy/nginx/vesk.conf");
  const Settings defaults;
  const auto directive = [&](const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(conf, m, std::regex("\n\\s*" + pattern + " ([^;\\s]+);"))) {
      ADD_FAILURE() << pattern << " is not set";
      return std::string();
    }
    return m[1].str();
  };
  // A little above the instance's limit, so that the instance answers a
  // request just over it.
  constexpr std::uint64_t kNginxMargin = 1 << 20;
  EXPECT_EQ(directive("client_max_body_size"), std::to_string(maxRequestBytes(defaults.maxBytes) + kNginxMargin));
  EXPECT_TRUE(with("--header-timeout", directive("client_header_timeout")) == defaults);
  EXPECT_TRUE(with("--body-timeout", directive("client_body_timeout")) == defaults);
  EXPECT_TRUE(with("--max-client-connections", directive("limit_conn vesk_clients")) == defaults);

  // The sum its comment shows for the default --max-bytes.
  std::smatch sum;
  ASSERT_TRUE(std::regex_search(conf, sum, std::regex(R"(4 \* ceil\((\d+) / 3\) \+ (\d+) = (\d+))")));
  EXPECT_EQ(std::stoull(sum[1]), defaults.maxBytes);
  EXPECT_EQ(std::stoull(sum[2]), kUploadOverhead);
  EXPECT_EQ(std::stoull(sum[3]), maxRequestBytes(defaults.maxBytes));
}

// The viewer asks for the same addresses and reads the same fields as the
// programs do, and takes ids and tickets of the same length.
TEST(DocumentedDefaults, TheViewerSpeaksTheProtocol) {
  const std::string script = shipped("server/web/viewer.js");
  for (const std::string_view path :
       {protocol::kViewerPath, protocol::kOpenPath, protocol::kSecretPath, protocol::kKeySuffix}) {
    EXPECT_NE(script.find(path), std::string::npos) << path;
  }
  EXPECT_NE(script.find("'" + std::string(protocol::kOpenTicketField) + "'"), std::string::npos);
  const auto pattern = [&](const char* name, std::size_t length) {
    std::smatch m;
    if (!std::regex_search(script, m, std::regex(std::string("const ") + name + R"( = /\^\[A-Za-z0-9_-\]\{(\d+)\}\$/;)"))) {
      ADD_FAILURE() << name << " is not a pattern of base64url characters";
      return;
    }
    EXPECT_EQ(std::stoull(m[1]), length) << name;
  };
  pattern("ID", protocol::kIdLength);
  pattern("TICKET", protocol::kTicketLength);
}

}  // namespace
}  // namespace vesk::server
