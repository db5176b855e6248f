// What the shipped files say of each setting's default, held to the
// settings table that --help is written from: the operator's guide's
// settings table, the man page, the environment file, the systemd unit and
// the nginx example. A default changed in one place and not in the others
// fails here. The other tables of the guides that restate the code (the
// metrics, the routes, the refusals) are held to it the same way, and so
// is the viewer's script, which cannot include the protocol header.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "server/api/refusals.hpp"
#include "server/api/route_table.hpp"
#include "server/api/routes.hpp"
#include "server/metrics.hpp"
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

TEST(DocumentedDefaults, TheOperatorsGuide) {
  const std::string readme = shipped("docs/operating.md");
  const std::size_t start = readme.find("\n## Settings\n");
  ASSERT_NE(start, std::string::npos);
  const std::string table = readme.substr(start, readme.find("\n## ", start + 1) - start);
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

  // The operator's guide and the environment file name the unit's bound.
  for (const char* file : {"docs/operating.md", "deploy/systemd/vesk-server.env"}) {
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

// The part of a guide under `heading` ("## Routes"), up to the next heading
// of the same level or above.
std::string sectionOf(const std::string& guide, const std::string& heading) {
  const std::size_t start = guide.find("\n" + heading + "\n");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no section " << heading;
    return {};
  }
  const std::string level = heading.substr(0, heading.find(' ') + 1);
  const std::size_t end = guide.find("\n" + level, start + 1);
  return guide.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The cells of each row of the first table in `text` ("| a | b |"), the
// header and the rule left out; "\|" stays in its cell.
std::vector<std::vector<std::string>> tableRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : allMatches(text, std::regex(R"((?:^|\n)(\|[^\n]*\|)(?=\n|$))"))) {
    std::vector<std::string> cells;
    std::string cell;
    const std::string row = line[1].str();
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (row[i] == '|') {
        cells.push_back(plain(cell));
        cell.clear();
      } else {
        cell += row[i];
      }
    }
    rows.push_back(std::move(cells));
  }
  if (rows.size() >= 2) rows.erase(rows.begin(), rows.begin() + 2);
  return rows;
}

// Every metric the server writes, with each label value it writes, is a
// row of the guide's table that names them all; the table names no other.
// Refusal codes are the refusal table's, held to the code below.
TEST(DocumentedDefaults, TheMetricsTable) {
  const std::string text = Metrics(routeMetricNames()).render(Usage{});
  std::map<std::string, std::set<std::string>> written;  // name: label values
  for (const auto& m : allMatches(text, std::regex(R"(\n# TYPE (\w+) )"))) written[m[1]];
  for (const auto& m : allMatches(text, std::regex(R"re(\n(\w+)\{(\w+)="([^"]*)")re"))) {
    std::string name = m[1];
    for (const char* part : {"_bucket", "_sum", "_count"}) {
      if (!written.contains(name) && name.ends_with(part)) name.resize(name.size() - std::string(part).size());
    }
    if (m[2] != "version" && m[2] != "code") written[name].insert(m[3]);
  }
  ASSERT_GE(written.size(), 10u);

  std::map<std::string, std::string> rows;  // name: the row's text
  const std::string table = sectionOf(shipped("docs/operating.md"), "### Metrics");
  for (const auto& cells : tableRows(table)) {
    ASSERT_EQ(cells.size(), 2u);
    for (const auto& m : allMatches(cells[0], std::regex(R"(`(vesk_\w+)(?:\{\w+\})?`)"))) rows[m[1]] = cells[1];
  }
  for (const auto& [name, values] : written) {
    SCOPED_TRACE(name);
    const auto row = rows.find(name);
    ASSERT_NE(row, rows.end());
    for (const std::string& value : values) EXPECT_NE(row->second.find("`" + value + "`"), std::string::npos) << value;
  }
  for (const auto& [name, row] : rows) EXPECT_TRUE(written.contains(name)) << name << " is not written";
}

// Every route the guide lists is routed with each method it names, together
// they reach every line of the route table, and each path answers exactly
// the methods the guide gives it (HEAD beside GET).
TEST(DocumentedDefaults, TheRouteTable) {
  const std::string id(protocol::kIdLength, 'A');
  const std::map<std::string, Methods> methodOf = {{"GET", kGet}, {"HEAD", kHead}, {"POST", kPost}, {"DELETE", kDelete}};
  std::map<std::string, Methods> documented;  // target: methods
  std::set<const RouteEntry*> reached;
  const std::string table = sectionOf(shipped("docs/api.md"), "## Routes");
  const auto rows = tableRows(table);
  ASSERT_GE(rows.size(), 5u);
  for (const auto& cells : rows) {
    ASSERT_GE(cells.size(), 2u);
    std::smatch path;
    ASSERT_TRUE(std::regex_search(cells[1], path, std::regex(R"(`(?:<base>)?((?:/[^`]*)?)`)"))) << cells[1];
    if (path[1] == "/metrics") continue;  // on its own address, apart from the routes
    const std::string target = "/vesk" + std::regex_replace(path[1].str(), std::regex("<id>"), id);
    SCOPED_TRACE(target);
    for (const auto& m : allMatches(cells[0], std::regex(R"(`([A-Z]+)`)"))) {
      const auto method = methodOf.find(m[1]);
      ASSERT_NE(method, methodOf.end()) << m[1];
      const Routed routed = routeOf(apiRoutes(), "/vesk", target, method->second);
      ASSERT_NE(routed.entry, nullptr);
      EXPECT_TRUE(routed.methodFits) << m[1];
      reached.insert(routed.entry);
      documented[target] |= method->second;
    }
  }
  EXPECT_EQ(reached.size(), apiRoutes().size()) << "a route the guide does not list";
  for (auto [target, methods] : documented) {
    if ((methods & kGet) != 0) methods |= kHead;
    EXPECT_EQ(allowText(routeOf(apiRoutes(), "/vesk", target, kGet).allowed), allowText(methods)) << target;
  }
}

// Each refusal the service makes, as it words it with the default
// settings, is a row of the API guide's table with its status and code;
// the table has a row for every code and no code the service lacks.
TEST(DocumentedDefaults, TheRefusalTable) {
  const Settings defaults;
  const std::vector<Refusal> made = {
      refusals::malformedRequest(), refusals::conflictingLength(), refusals::lengthAndCoding(),
      refusals::unknownTransferCoding(), refusals::compressedBody(), refusals::headerTooLarge(defaults.maxHeaderBytes),
      refusals::tooManyFields(defaults.maxHeaderFields), refusals::unexpectedBody(), refusals::notFound(),
      refusals::methodNotAllowed("GET, HEAD"), refusals::busy(), refusals::tokenRequired(),
      refusals::tokenNotAccepted(), refusals::tooManyUploads(defaults.maxClientUploads, 2),
      refusals::uploadTooLarge(97'839'104, defaults.maxBytes), refusals::secretTooLarge(defaults.maxBytes),
      refusals::notJson(12), refusals::notAnObject(), refusals::duplicateMember("burn"),
      refusals::missingMember("ciphertext"), refusals::notWholeNumber("max_views"), refusals::outOfRange("expires_in"),
      refusals::notBoolean("burn"), refusals::notBase64String("ciphertext"), refusals::notBase64(),
      refusals::tooShort(28), refusals::noViews(), refusals::tooManyViews(defaults.maxViews), refusals::noLifetime(),
      refusals::lifetimeTooLong(defaults.maxLifetime), refusals::negativeDelay(),
      refusals::availableAfterExpiry(), refusals::storageFull(), refusals::clientStorageFull(2 << 20, 60),
      refusals::storageUnavailable(), refusals::storageFailed(), refusals::notReady(defaults.readyTimeout.count()),
      refusals::notReady(0), refusals::stopping(), refusals::gone(), refusals::notYet("2026-12-21T09:00:00Z"),
      refusals::inUse(3, 90), refusals::tooManyOpens(defaults.maxClientOpens, 2),
      refusals::tooManyLeases(defaults.maxClientLeases, 120), refusals::badTicket(), refusals::ticketUnknown(), refusals::crossSite(),
      refusals::notJson()};
  std::set<std::tuple<std::string, std::string, std::string>> rows;  // status, code, sentence
  std::set<std::string> codes;
  const std::string table = sectionOf(shipped("docs/api.md"), "## Refusals");
  for (const auto& cells : tableRows(table)) {
    ASSERT_GE(cells.size(), 3u);
    rows.emplace(cells[0], plain(cells[1], "`"), cells[2]);
    codes.insert(plain(cells[1], "`"));
  }
  for (const Refusal& refusal : made) {
    EXPECT_TRUE(rows.contains({std::to_string(refusal.status), refusal.code, refusal.message}))
        << "| " << refusal.status << " | `" << refusal.code << "` | " << refusal.message << " |";
  }
  EXPECT_EQ(codes, std::set<std::string>(kRefusalCodes.begin(), kRefusalCodes.end()));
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
