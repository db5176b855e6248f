#include "server/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vesk::server {
namespace {

using Variables = std::map<std::string, std::string>;

Result<Invocation> parse(std::vector<std::string_view> args, const Variables& vars = {}) {
  return parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  });
}

TEST(Settings, DefaultsServeTheClientsLocalUrl) {
  const auto got = parse({});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->settings.host, "127.0.0.1");
  EXPECT_EQ(got->settings.port, 8787);
  EXPECT_EQ(got->settings.basePath, "/vesk");
  EXPECT_TRUE(got->settings.tokenFile.empty());
}

TEST(Settings, AcceptedValues) {
  struct Case {
    std::vector<std::string_view> args;
    Variables vars;
    std::function<bool(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, {}, [](const Settings& s) { return s.host == "0.0.0.0" && s.port == 0; }},
      {{"--listen=[::1]:65535"}, {}, [](const Settings& s) { return s.host == "::1" && s.port == 65535; }},
      {{"--listen", "localhost:80"}, {}, [](const Settings& s) { return s.host == "localhost" && s.port == 80; }},
      {{"--base-path", "/"}, {}, [](const Settings& s) { return s.basePath.empty(); }},
      {{"--base-path", "/a/b.c//"}, {}, [](const Settings& s) { return s.basePath == "/a/b.c"; }},
      {{"--max-bytes", "28"}, {}, [](const Settings& s) { return s.maxBytes == 28; }},
      {{"--max-bytes", "2KiB"}, {}, [](const Settings& s) { return s.maxBytes == 2048; }},
      {{"--max-bytes", "512MiB"}, {}, [](const Settings& s) { return s.maxBytes == kMaxBytesCeiling; }},
      {{"--max-lifetime", "90m"}, {}, [](const Settings& s) { return s.maxLifetime == 5400; }},
      {{"--max-lifetime", "2d"}, {}, [](const Settings& s) { return s.maxLifetime == 172800; }},
      // Lifetimes are read as the client reads -expire; plain digits are seconds.
      {{"--max-lifetime", "1h30m"}, {}, [](const Settings& s) { return s.maxLifetime == 5400; }},
      {{"--max-lifetime", "1.5h"}, {}, [](const Settings& s) { return s.maxLifetime == 5400; }},
      {{"--max-lifetime", "30d"}, {}, [](const Settings& s) { return s.maxLifetime == 2592000; }},
      {{"--max-lifetime", "36500d"}, {}, [](const Settings& s) { return s.maxLifetime == kMaxLifetimeCeiling; }},
      {{"--max-lifetime", "1500ms"}, {}, [](const Settings& s) { return s.maxLifetime == 1; }},
      {{"--max-lifetime", "86400"}, {}, [](const Settings& s) { return s.maxLifetime == 86400; }},
      {{}, {{"VESK_SERVER_MAX_LIFETIME", "2h30m"}}, [](const Settings& s) { return s.maxLifetime == 9000; }},
      {{"--sweep-interval", "1"}, {}, [](const Settings& s) { return s.sweepInterval == 1; }},
      {{"--sweep-interval", "1m30s"}, {}, [](const Settings& s) { return s.sweepInterval == 90; }},
      {{"--sweep-interval", "1d"}, {}, [](const Settings& s) { return s.sweepInterval == 86400; }},
      {{"--token-file", "/etc/t"}, {}, [](const Settings& s) { return s.tokenFile == "/etc/t"; }},
      {{"--db", "x.db"}, {}, [](const Settings& s) { return s.store == "sqlite:x.db"; }},
      // Where secrets are kept: --db is the shorthand of --store sqlite:PATH.
      {{"--store", "sqlite:x.db"}, {}, [](const Settings& s) { return s.store == "sqlite:x.db"; }},
      {{"--store", "postgresql://vesk:pw@db:5433/vesk"}, {},
       [](const Settings& s) { return s.store == "postgresql://vesk:pw@db:5433/vesk"; }},
      {{"--store=postgres:///vesk?host=/run/postgresql"}, {},
       [](const Settings& s) { return s.store == "postgres:///vesk?host=/run/postgresql"; }},
      {{"--db", "v.db"}, {{"VESK_SERVER_STORE", "postgresql://db/vesk"}},
       [](const Settings& s) { return s.store == "sqlite:v.db"; }},
      {{"--store", "postgresql://db/vesk"}, {{"VESK_SERVER_DB", "v.db"}},
       [](const Settings& s) { return s.store == "postgresql://db/vesk"; }},
      {{"--max-stored-bytes", "10GiB"}, {}, [](const Settings& s) { return s.maxStoredBytes == std::uint64_t{10} << 30; }},
      {{"--max-stored-bytes", "0"}, {}, [](const Settings& s) { return s.maxStoredBytes == 0; }},
      // A client's share of the store: none without a quota, else a quarter
      // of it, but at least a largest secret and at most the whole.
      {{}, {}, [](const Settings& s) { return s.maxClientStoredBytes == 0; }},
      {{"--max-stored-bytes", "8GiB"}, {}, [](const Settings& s) { return s.maxClientStoredBytes == 2u << 30; }},
      {{"--max-stored-bytes", "100MiB"}, {}, [](const Settings& s) { return s.maxClientStoredBytes == 64u << 20; }},
      {{"--max-stored-bytes", "10MiB"}, {}, [](const Settings& s) { return s.maxClientStoredBytes == 10u << 20; }},
      {{"--max-stored-bytes", "8GiB", "--max-client-stored-bytes", "0"}, {},
       [](const Settings& s) { return s.maxClientStoredBytes == 0; }},
      {{}, {{"VESK_SERVER_MAX_CLIENT_STORED_BYTES", "1GiB"}},
       [](const Settings& s) { return s.maxClientStoredBytes == 1u << 30; }},
      {{"--store-timeout", "1500ms"}, {}, [](const Settings& s) { return s.storeTimeout == Millis(1500); }},
      {{}, {{"VESK_SERVER_READY_TIMEOUT", "500ms"}}, [](const Settings& s) { return s.readyTimeout == Millis(500); }},
      // A variable stands in for its option; the option wins over it.
      {{}, {{"VESK_SERVER_LISTEN", "127.0.0.2:9"}}, [](const Settings& s) { return s.port == 9; }},
      {{"--listen", "127.0.0.1:7"}, {{"VESK_SERVER_LISTEN", "nonsense"}},
       [](const Settings& s) { return s.port == 7; }},
      {{}, {{"VESK_SERVER_BASE_PATH", "/x"}, {"VESK_SERVER_DB", "v.db"}},
       [](const Settings& s) { return s.basePath == "/x" && s.store == "sqlite:v.db"; }},
      // An empty variable counts as unset.
      {{}, {{"VESK_SERVER_MAX_BYTES", ""}}, [](const Settings& s) { return s.maxBytes == Settings{}.maxBytes; }},
      // Bounds of the connections: times in ms, s, m or h, a bare number in seconds.
      {{"--header-timeout", "1500ms"}, {}, [](const Settings& s) { return s.headerTimeout == Millis(1500); }},
      {{"--body-timeout", "2m"}, {}, [](const Settings& s) { return s.bodyTimeout == Millis(120'000); }},
      {{"--idle-timeout", "7"}, {}, [](const Settings& s) { return s.idleTimeout == Millis(7000); }},
      {{"--send-timeout", "1h"}, {}, [](const Settings& s) { return s.sendTimeout == Millis(3'600'000); }},
      {{"--shutdown-timeout", "0"}, {}, [](const Settings& s) { return s.shutdownTimeout == Millis(0); }},
      {{"--max-connections", "10"}, {}, [](const Settings& s) { return s.maxConnections == 10; }},
      {{"--max-client-connections", "0"}, {}, [](const Settings& s) { return s.maxClientConnections == 0; }},
      {{"--max-header-bytes", "8KiB"}, {}, [](const Settings& s) { return s.maxHeaderBytes == 8192; }},
      {{"--max-header-fields", "20"}, {}, [](const Settings& s) { return s.maxHeaderFields == 20; }},
      {{"--store-workers", "4"}, {}, [](const Settings& s) { return s.storeWorkers == 4; }},
      {{"--loops", "3"}, {}, [](const Settings& s) { return s.loops == 3 && loopsFor(s) == 3; }},
      {{}, {{"VESK_SERVER_LOOPS", "0"}}, [](const Settings& s) { return s.loops == 0 && loopsFor(s) >= 1; }},
      {{}, {{"VESK_SERVER_IDLE_TIMEOUT", "2s"}}, [](const Settings& s) { return s.idleTimeout == Millis(2000); }},
      // The buffered-bytes bound follows the size bound unless it is set.
      {{"--max-bytes", "128MiB"}, {}, [](const Settings& s) { return s.maxBufferedBytes == std::size_t{512} << 20; }},
      {{"--max-bytes", "1KiB"}, {}, [](const Settings& s) { return s.maxBufferedBytes == std::size_t{64} << 20; }},
      {{"--max-bytes", "1MiB", "--max-buffered-bytes", "1MiB"}, {},
       [](const Settings& s) { return s.maxBufferedBytes == std::size_t{1} << 20; }},
      // A client's share: a quarter of the whole, but at least a largest
      // secret and an answer's room (four 1 MiB pieces and twice the send
      // queue), and never more than the whole.
      {{"--max-bytes", "64MiB"}, {},
       [](const Settings& s) { return s.maxClientBufferedBytes == Settings{}.maxClientBufferedBytes; }},
      {{"--max-bytes", "64MiB"}, {}, [](const Settings& s) { return s.maxClientBufferedBytes == 69u << 20; }},
      {{"--max-bytes", "1KiB"}, {}, [](const Settings& s) { return s.maxClientBufferedBytes == 16u << 20; }},
      {{"--max-buffered-bytes", "1GiB"}, {}, [](const Settings& s) { return s.maxClientBufferedBytes == 256u << 20; }},
      {{"--max-bytes", "1MiB", "--max-buffered-bytes", "2MiB", "--send-buffer-bytes", "64KiB"}, {},
       [](const Settings& s) { return s.maxClientBufferedBytes == 2u << 20; }},
      {{"--max-bytes", "1MiB", "--max-client-buffered-bytes", "1MiB"}, {},
       [](const Settings& s) { return s.maxClientBufferedBytes == 1u << 20; }},
      {{"--send-buffer-bytes", "64KiB"}, {}, [](const Settings& s) { return s.sendBufferBytes == 64u << 10; }},
      {{"--min-transfer-rate", "0"}, {}, [](const Settings& s) { return s.minTransferRate == 0; }},
      {{"--min-transfer-rate", "1MiB"}, {}, [](const Settings& s) { return s.minTransferRate == 1u << 20; }},
      {{"--rate-window", "1m"}, {}, [](const Settings& s) { return s.rateWindow == Millis(60'000); }},
      {{"--max-client-uploads", "0"}, {}, [](const Settings& s) { return s.maxClientUploads == 0; }},
      {{}, {{"VESK_SERVER_MAX_CLIENT_UPLOADS", "10"}}, [](const Settings& s) { return s.maxClientUploads == 10; }},
      {{"--max-client-opens", "0"}, {}, [](const Settings& s) { return s.maxClientOpens == 0; }},
      {{}, {{"VESK_SERVER_MAX_CLIENT_OPENS", "5"}}, [](const Settings& s) { return s.maxClientOpens == 5; }},
      {{"--max-client-leases", "0"}, {}, [](const Settings& s) { return s.maxClientLeases == 0; }},
      {{}, {{"VESK_SERVER_MAX_CLIENT_LEASES", "4"}}, [](const Settings& s) { return s.maxClientLeases == 4; }},
      {{"--max-views", "1"}, {}, [](const Settings& s) { return s.maxViews == 1; }},
      {{}, {{"VESK_SERVER_MAX_VIEWS", "1000000000"}}, [](const Settings& s) { return s.maxViews == kMaxViewsCeiling; }},
      {{"--trusted-proxy", "127.0.0.1/32,::1"}, {},
       [](const Settings& s) {
         return s.trustedProxies.contains(*parseIpAddress("127.0.0.1")) &&
                s.trustedProxies.contains(*parseIpAddress("::1")) &&
                !s.trustedProxies.contains(*parseIpAddress("127.0.0.2"));
       }},
      {{"--listen", "127.0.0.1:1"}, {}, [](const Settings& s) { return s.trustedProxies.empty() && s.maxConnections == 0; }},
      // A switch: given bare it is on, and takes no value after it.
      {{"--hsts", "--listen", "127.0.0.1:1"}, {}, [](const Settings& s) { return s.hsts && s.port == 1; }},
      {{"--hsts=off"}, {{"VESK_SERVER_HSTS", "on"}}, [](const Settings& s) { return !s.hsts; }},
      {{}, {{"VESK_SERVER_HSTS", "on"}}, [](const Settings& s) { return s.hsts; }},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.args, c.vars);
    const std::string name = c.args.empty() ? c.vars.begin()->first : std::string(c.args[0]);
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    EXPECT_TRUE(c.check(got->settings)) << name;
  }
}

TEST(Settings, RefusedValuesNameTheirSource) {
  struct Case {
    std::vector<std::string_view> args;
    Variables vars;
    std::string_view messageStart;
  };
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1"}, {}, "--listen: \"127.0.0.1\": expected ADDR:PORT"},
      {{"--listen", ":80"}, {}, "--listen: \":80\": expected ADDR:PORT"},
      {{"--listen", "127.0.0.1:65536"}, {}, "--listen: \"127.0.0.1:65536\": the port must be"},
      {{"--listen", "127.0.0.1:-1"}, {}, "--listen: \"127.0.0.1:-1\": the port must be"},
      {{"--listen", "[1::2::3]:80"}, {}, "--listen: \"[1::2::3]:80\": not an IPv6 address"},
      {{"--listen", "a b:80"}, {}, "--listen: \"a b:80\": expected ADDR:PORT"},
      {{"--base-path", "vesk"}, {}, "--base-path: \"vesk\": must start with"},
      {{"--base-path", "/a//b"}, {}, "--base-path: \"/a//b\": has an empty"},
      {{"--base-path", "/a/../b"}, {}, "--base-path: \"/a/../b\": has an empty"},
      {{"--base-path", "/a?b"}, {}, "--base-path: \"/a?b\": may hold only"},
      {{"--max-bytes", "27"}, {}, "--max-bytes: \"27\": expected a size"},
      {{"--max-bytes", "513MiB"}, {}, "--max-bytes: \"513MiB\": expected a size"},
      {{"--max-bytes", "1MB"}, {}, "--max-bytes: \"1MB\": expected a size"},
      {{"--max-bytes", "99999999999999999999"}, {}, "--max-bytes: \"99999999999999999999\": expected"},
      {{"--max-lifetime", "0"}, {}, "--max-lifetime: \"0\": expected a lifetime"},
      {{"--max-lifetime", "-5"}, {}, "--max-lifetime: \"-5\": expected a lifetime"},
      {{"--max-lifetime", "1w"}, {}, "--max-lifetime: \"1w\": expected a lifetime"},
      {{"--max-lifetime", "-5m"}, {}, "--max-lifetime: \"-5m\": expected a lifetime"},
      {{"--max-lifetime", "500ms"}, {}, "--max-lifetime: \"500ms\": expected a lifetime"},
      {{"--max-lifetime", "36501d"}, {}, "--max-lifetime: \"36501d\": expected a lifetime"},
      {{"--max-lifetime", "1h 30m"}, {}, "--max-lifetime: \"1h 30m\": expected a lifetime"},
      {{"--max-lifetime", "7D"}, {}, "--max-lifetime: \"7D\": expected a lifetime"},
      {{"--max-lifetime", " 30d"}, {}, "--max-lifetime: \" 30d\": expected a lifetime"},
      {{"--sweep-interval", "0"}, {}, "--sweep-interval: \"0\": expected an interval"},
      {{"--sweep-interval", "2d"}, {}, "--sweep-interval: \"2d\": expected an interval"},
      {{"--sweep-interval", "24h1s"}, {}, "--sweep-interval: \"24h1s\": expected an interval"},
      {{"--db", ""}, {}, "--db: must not be empty"},
      {{"--store", "sqlite:"}, {}, "--store: must not be empty"},
      {{"--store", "vesk.db"}, {}, "--store: expected sqlite:PATH or a postgresql:// URI"},
      {{"--store", "mysql://vesk:hunter2@db/vesk"}, {}, "--store: expected sqlite:PATH or a postgresql:// URI"},
      {{"--store", "postgresql:vesk:hunter2@db/vesk"}, {}, "--store: expected a URI starting with postgresql://"},
      {{"--store", "postgresql://vesk:hunter2@db:54x/vesk"}, {}, "--store: the port must be a number"},
      {{}, {{"VESK_SERVER_STORE", "postgresql://vesk:hunter2@db/vesk?hunter2"}}, "VESK_SERVER_STORE: not a connection URI"},
      {{"--db", "a.db", "--store", "sqlite:b.db"}, {}, "--db is a shorthand for --store sqlite:PATH: give only one"},
      {{}, {{"VESK_SERVER_DB", "a.db"}, {"VESK_SERVER_STORE", "sqlite:b.db"}}, "VESK_SERVER_DB is a shorthand"},
      {{"--max-stored-bytes", "1TB"}, {}, "--max-stored-bytes: \"1TB\": expected a size"},
      {{"--max-client-stored-bytes", "1MiB"}, {},
       "--max-client-stored-bytes (1048576) must be 0 or at least --max-bytes (67108864)"},
      {{"--store-timeout", "50ms"}, {}, "--store-timeout: \"50ms\": expected a time"},
      {{"--ready-timeout", "2m"}, {}, "--ready-timeout: \"2m\": expected a time"},
      {{"--db"}, {}, "--db needs a value"},
      {{"--port", "1"}, {}, "unknown option \"--port\""},
      {{"serve"}, {}, "unexpected argument \"serve\""},
      {{}, {{"VESK_SERVER_MAX_LIFETIME", "soon"}}, "VESK_SERVER_MAX_LIFETIME: \"soon\": expected"},
      {{}, {{"VESK_SERVER_LISTEN", "127.0.0.1:x"}}, "VESK_SERVER_LISTEN: \"127.0.0.1:x\": the port"},
      {{"--header-timeout", "50ms"}, {}, "--header-timeout: \"50ms\": expected a time"},
      {{"--body-timeout", "2d"}, {}, "--body-timeout: \"2d\": expected a time"},
      {{"--max-connections", "0"}, {}, "--max-connections: \"0\": expected a whole number"},
      {{"--max-client-connections", "-1"}, {}, "--max-client-connections: \"-1\": expected a whole number"},
      {{"--max-header-bytes", "100"}, {}, "--max-header-bytes: \"100\": expected a size"},
      {{"--store-workers", "1000"}, {}, "--store-workers: \"1000\": expected a whole number"},
      {{"--loops", "65"}, {}, "--loops: \"65\": expected a whole number"},
      {{"--max-bytes", "2MiB", "--max-buffered-bytes", "1MiB"}, {}, "--max-buffered-bytes (1048576) must be at least"},
      {{"--max-bytes", "2MiB", "--max-client-buffered-bytes", "1MiB"}, {},
       "--max-client-buffered-bytes (1048576) must be at least --max-bytes (2097152) and at most"},
      {{"--max-buffered-bytes", "64MiB", "--max-client-buffered-bytes", "65MiB"}, {},
       "--max-client-buffered-bytes (68157440) must be at least"},
      {{"--trusted-proxy", "10.0.0.0/40"}, {}, "--trusted-proxy: \"10.0.0.0/40\": the prefix length must be"},
      {{}, {{"VESK_SERVER_TRUSTED_PROXY", "proxy.example"}}, "VESK_SERVER_TRUSTED_PROXY: \"proxy.example\": not an"},
      {{"--rate-window", "500ms"}, {}, "--rate-window: \"500ms\": expected a time"},
      {{"--send-buffer-bytes", "1KiB"}, {}, "--send-buffer-bytes: \"1KiB\": expected a size"},
      {{"--max-client-uploads", "x"}, {}, "--max-client-uploads: \"x\": expected a whole number"},
      {{"--max-client-opens", "-1"}, {}, "--max-client-opens: \"-1\": expected a whole number"},
      {{"--max-client-leases", "many"}, {}, "--max-client-leases: \"many\": expected a whole number"},
      // A secret needs a view, and a page reads the bound back exactly.
      {{"--max-views", "0"}, {}, "--max-views: \"0\": expected a whole number from 1 to 1000000000"},
      {{}, {{"VESK_SERVER_MAX_VIEWS", "9223372036854775807"}}, "VESK_SERVER_MAX_VIEWS: \"9223372036854775807\": expected"},
      {{}, {{"VESK_SERVER_HSTS", "yes"}}, "VESK_SERVER_HSTS: \"yes\": expected on or off"},
      {{"--hsts", "on"}, {}, "unexpected argument \"on\""},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.args, c.vars);
    const std::string name = c.args.empty() ? c.vars.begin()->first : std::string(c.args[0]);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().message.starts_with(c.messageStart)) << name << ": " << got.error().message;
    // A store URI's password is never repeated.
    EXPECT_EQ(got.error().message.find("hunter2"), std::string::npos) << got.error().message;
  }
}

TEST(Settings, ConnectionsFollowTheDescriptorLimit) {
  Settings settings;
  settings.storeWorkers = 16;
  // Beside the connections: the listening sockets, the standard streams,
  // the store's files or connections and a margin.
  EXPECT_EQ(connectionsAllowed(20000, settings), 20000u - 109u);
  EXPECT_EQ(connectionsAllowed(65536, settings), 65536u - 109u);
  EXPECT_EQ(connectionsAllowed(50, settings), 16u);
  EXPECT_EQ(connectionsAllowed(std::uint64_t{1} << 62, settings), 1'000'000u);
}

TEST(Settings, HelpStopsBeforeLaterMistakes) {
  const auto got = parse({"--help", "--listen", "nonsense"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->help);
}

// --check must go on to read every setting after it, from the command line
// and the environment, or a package would restart a service on a bad one.
TEST(Settings, CheckReadsEverySettingAfterIt) {
  const auto got = parse({"--check", "--listen", "127.0.0.1:9000"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->check);
  EXPECT_EQ(got->settings.port, 9000);
  EXPECT_FALSE(parse({"--check", "--listen", "nonsense"}));
  EXPECT_FALSE(parse({"--check"}, {{"VESK_SERVER_MAX_BYTES", "1"}}));
}

TEST(Settings, StoreTextLeavesThePasswordOut) {
  const auto got = parse({"--store", "postgresql://vesk:hunter2@db.example:5433/secrets?password=hunter2"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(storeText(got->settings), "postgresql database secrets on db.example:5433 as vesk");
  EXPECT_EQ(storeText(parse({})->settings), "sqlite:vesk.db");
}

TEST(Settings, UrlHostBracketsIpv6) {
  Settings s;
  s.host = "::1";
  EXPECT_EQ(urlHost(s), "[::1]");
  s.host = "127.0.0.1";
  EXPECT_EQ(urlHost(s), "127.0.0.1");
}

}  // namespace
}  // namespace vesk::server
