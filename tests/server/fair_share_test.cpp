// Who a request's client is, and what each client may hold: the trusted
// proxies and the address chosen through them, the order in which idle
// connections give way, the shares of memory and the pace of uploads, and
// the minimum rate of a transfer.
#include <gtest/gtest.h>

#include "server/http/client_address.hpp"
#include "server/http/client_ledger.hpp"
#include "server/http/idle_order.hpp"
#include "server/http/transfer_rate.hpp"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

IpAddress address(std::string_view text) {
  const auto parsed = parseIpAddress(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(ClientAddress, KeysCountAnIpv6Slash64AsOne) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(clientKey(address(text)), key) << text;
  for (const std::string_view bad : {"", "192.0.2", "192.0.2.1.5", "[::1]", "192.0.2.1:80", "fe80::1%eth0", "x"}) {
    EXPECT_FALSE(parseIpAddress(bad)) << bad;
  }
}

TEST(TrustedProxies, ReadBlocksAndRefuseWhatIsNotOne) {
  const auto trusted = TrustedProxies::parse("10.0.0.0/8, 192.0.2.7,2001:db8::/32 ,::1/128, 198.51.100.0/0");
  ASSERT_TRUE(trusted) << trusted.error().message;
  const std::pair<std::string_view, bool> members[] = {
      {"10.255.1.2", true},  {"11.0.0.1", true},   // 198.51.100.0/0 holds every IPv4 address
      {"192.0.2.7", true},   {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"::1", true},         {"::2", false},
  };
  for (const auto& [text, held] : members) EXPECT_EQ(trusted->contains(address(text)), held) << text;
  // An IPv4 block holds no IPv6 address, however short its prefix.
  EXPECT_FALSE(TrustedProxies::parse("0.0.0.0/0")->contains(address("2001:db8::1")));
  EXPECT_FALSE(TrustedProxies::parse("10.0.0.0/8")->contains(address("10::1")));

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"10.0.0.0/33", "\"10.0.0.0/33\": the prefix length must be a number from 0 to 32"},
      {"::/129", "\"::/129\": the prefix length must be a number from 0 to 128"},
      {"10.0.0.0/", "\"10.0.0.0/\": the prefix length"},
      {"10.0.0.0/8x", "\"10.0.0.0/8x\": the prefix length"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\": the prefix length"},
      {"nginx", "\"nginx\": not an IPv4 or IPv6 address"},
      {"10.0.0.0/8,,::1", "an empty address block"},
      {"", "an empty address block"},
  };
  for (const auto& [list, message] : refused) {
    const auto got = TrustedProxies::parse(list);
    ASSERT_FALSE(got) << list;
    EXPECT_TRUE(got.error().message.starts_with(message)) << list << ": " << got.error().message;
  }
}

TEST(ClientAddress, IsTakenFromTheRightOfWhatTrustedProxiesForward) {
  const auto trusted = TrustedProxies::parse("127.0.0.1,10.0.0.0/8,2001:db8:aa::/48");
  ASSERT_TRUE(trusted);
  struct Case {
    std::string_view name;
    std::string_view peer;
    std::string_view forwardedFor;
    std::string_view forwarded;
    std::string_view client;
  };
  const Case cases[] = {
      {"an untrusted peer is the client, whatever it says", "192.0.2.9", "203.0.113.5", "for=203.0.113.6",
       "192.0.2.9"},
      {"one proxy", "127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
      {"what the client wrote itself stands left and is ignored", "127.0.0.1", "1.2.3.4, 203.0.113.5", "",
       "203.0.113.5"},
      {"trusted hops are passed from the right", "127.0.0.1", "6.6.6.6, 203.0.113.5, 10.1.1.1, 10.2.2.2", "",
       "203.0.113.5"},
      {"every hop trusted: the farthest", "127.0.0.1", "10.3.3.3, 10.1.1.1", "", "10.3.3.3"},
      {"no header: the proxy itself", "127.0.0.1", "", "", "127.0.0.1"},
      {"a hop that is no address ends the walk", "127.0.0.1", "203.0.113.5, garbage, 10.1.1.1", "", "10.1.1.1"},
      {"garbage right-most: the proxy itself", "127.0.0.1", "203.0.113.5, unknown", "", "127.0.0.1"},
      {"ports and brackets as proxies write them", "127.0.0.1", "203.0.113.5:4711", "", "203.0.113.5"},
      {"an IPv6 hop in brackets", "127.0.0.1", "[2001:db8:cafe::17]:443", "", "2001:db8:cafe::17"},
      {"a bare IPv6 hop", "127.0.0.1", "2001:db8:cafe::17", "", "2001:db8:cafe::17"},
      {"a trusted IPv6 proxy in the chain", "127.0.0.1", "2001:db8:cafe::17, 2001:db8:aa:1::1", "",
       "2001:db8:cafe::17"},
      {"several fields of the header, joined", "127.0.0.1", "6.6.6.6, 203.0.113.5, 10.1.1.1", "", "203.0.113.5"},
      {"Forwarded without X-Forwarded-For", "127.0.0.1", "",
       "for=6.6.6.6, for=203.0.113.5;proto=https;by=10.0.0.1, For=\"10.1.1.1:80\"", "203.0.113.5"},
      {"Forwarded with a quoted IPv6 node", "127.0.0.1", "", "for=\"[2001:db8:cafe::17]:4711\"",
       "2001:db8:cafe::17"},
      {"Forwarded's obfuscated node ends the walk", "127.0.0.1", "", "for=203.0.113.5, for=_hidden", "127.0.0.1"},
      {"X-Forwarded-For wins over Forwarded", "127.0.0.1", "203.0.113.5", "for=203.0.113.6", "203.0.113.5"},
      {"the peer as a v4-mapped address", "::ffff:127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
  };
  for (const Case& c : cases) {
    const IpAddress got = clientAddress(address(c.peer), *trusted, c.forwardedFor, c.forwarded);
    EXPECT_EQ(got, address(c.client)) << c.name;
  }
}

TEST(IdleOrder, TheConnectionIdleForLongestGivesWayFirst) {
  struct Conn {
    IdleOrder<Conn>::Place place;
  };
  IdleOrder<Conn> order;
  Conn a, b, c;
  EXPECT_EQ(order.oldest(), nullptr);
  order.enter(&a, a.place);
  order.enter(&b, b.place);
  order.enter(&c, c.place);
  EXPECT_EQ(order.oldest(), &a);
  // Its header starting keeps a connection's place: a trickled header
  // does not make it newer.
  order.enter(&a, a.place);
  EXPECT_EQ(order.oldest(), &a);
  // Served, then idle again: it goes last.
  order.leave(a.place);
  EXPECT_FALSE(a.place.held());
  EXPECT_EQ(order.oldest(), &b);
  order.enter(&a, a.place);
  order.leave(b.place);
  order.leave(b.place);  // twice does no harm
  EXPECT_EQ(order.oldest(), &c);
  order.leave(c.place);
  EXPECT_EQ(order.oldest(), &a);
  EXPECT_EQ(order.size(), 1u);
  order.leave(a.place);
  EXPECT_EQ(order.oldest(), nullptr);
}

TEST(ClientLedger, OneClientPastItsShareLeavesOthersTheirs) {
  ClientLedger ledger({100, 40, 0});
  EXPECT_TRUE(ledger.claim("a", 30));
  EXPECT_FALSE(ledger.claim("a", 11));  // past a's share
  EXPECT_TRUE(ledger.claim("a", 10));
  EXPECT_TRUE(ledger.claim("b", 40));
  EXPECT_TRUE(ledger.claim("c", 15));
  EXPECT_FALSE(ledger.claim("d", 16));  // past the total, though within d's share
  EXPECT_EQ(ledger.buffered(), 95u);
  ledger.unclaim("a", 40);
  EXPECT_EQ(ledger.bufferedBy("a"), 0u);
  EXPECT_TRUE(ledger.claim("d", 40));
  // Clients that hold nothing are forgotten.
  ledger.unclaim("b", 40);
  ledger.unclaim("c", 15);
  ledger.unclaim("d", 40);
  EXPECT_EQ(ledger.buffered(), 0u);
  EXPECT_EQ(ledger.clients(), 0u);
}

TEST(ClientLedger, UploadsKeepAPaceWithAMinutesWorthAtOnce) {
  ClientLedger ledger({1, 1, 30});  // 30 a minute: one every 2 s
  const auto start = ClientLedger::Clock::time_point{} + 1h;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(ledger.takeUpload("a", start)) << i;
  const auto wait = ledger.takeUpload("a", start);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 2s);
  EXPECT_FALSE(ledger.takeUpload("b", start));  // another client has its own pace
  EXPECT_EQ(ledger.takeUpload("a", start + 1500ms), std::optional(std::chrono::milliseconds(500)));
  EXPECT_FALSE(ledger.takeUpload("a", start + 2s));
  EXPECT_TRUE(ledger.takeUpload("a", start + 2s));
  // A quiet minute gives a whole minute's worth again, and the client is
  // forgotten.
  ledger.forgetIdle(start + 63s);
  EXPECT_EQ(ledger.clients(), 0u);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(ledger.takeUpload("a", start + 63s)) << i;
  EXPECT_TRUE(ledger.takeUpload("a", start + 63s));
  // No bound: never refused.
  ClientLedger free({1, 1, 0});
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(free.takeUpload("a", start));
}

TEST(ClientLedger, OpensKeepAPaceApartFromUploads) {
  ClientLedger ledger({1, 1, 2, 3});
  const auto start = ClientLedger::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ledger.takeOpen("a", start)) << i;
  EXPECT_EQ(ledger.takeOpen("a", start), std::optional(std::chrono::milliseconds(20'000)));
  // The opens spent nothing of the uploads' pace, nor the reverse.
  EXPECT_FALSE(ledger.takeUpload("a", start));
  EXPECT_FALSE(ledger.takeUpload("a", start));
  EXPECT_TRUE(ledger.takeUpload("a", start));
  EXPECT_FALSE(ledger.takeOpen("b", start));
  ledger.forgetIdle(start + 61s);
  EXPECT_EQ(ledger.clients(), 0u);
}

TEST(ClientLedger, LeasesHeldEndByTheirKeyByTheirTimeOrWhenLetGo) {
  ClientLedger ledger({1, 1, 0, 0, 2});
  const auto start = ClientLedger::Clock::time_point{} + 1h;
  constexpr auto kUnknown = std::chrono::milliseconds(120'000);
  const auto hold = [&](const char* client, ClientLedger::Clock::time_point at) {
    return ledger.holdLease(client, at, kUnknown);
  };
  EXPECT_FALSE(hold("a", start));
  EXPECT_FALSE(hold("a", start));
  // Both answers still going out: no end is known yet.
  EXPECT_EQ(hold("a", start), std::optional(kUnknown));
  EXPECT_FALSE(hold("b", start));  // another client holds its own
  // An open that leased nothing, or gave its lease back, holds nothing.
  ledger.letGoLease("a");
  EXPECT_FALSE(hold("a", start));
  ledger.leaseSent("a", start + 30s);
  ledger.leaseSent("a", start + 60s);
  EXPECT_EQ(hold("a", start + 10s), std::optional(std::chrono::milliseconds(20'000)));
  // A key asked for ends the lease that would have ended first.
  ledger.leaseSettled("a", start + 10s);
  EXPECT_EQ(ledger.leasesOf("a", start + 10s), 1u);
  EXPECT_FALSE(hold("a", start + 10s));
  ledger.letGoLease("a");
  // A lease runs out by itself.
  EXPECT_EQ(ledger.leasesOf("a", start + 60s), 0u);
  EXPECT_FALSE(hold("a", start + 60s));
  EXPECT_FALSE(hold("a", start + 60s));
  // A key asked for by a client that holds no sent lease changes nothing.
  ledger.leaseSettled("a", start + 60s);
  ledger.leaseSettled("c", start + 60s);
  EXPECT_EQ(ledger.leasesOf("a", start + 60s), 2u);
  // Forgotten once it holds none.
  ledger.letGoLease("a");
  ledger.letGoLease("a");
  ledger.letGoLease("b");
  EXPECT_EQ(ledger.clients(), 0u);
  // No bound: never refused.
  ClientLedger free({1, 1, 0, 0, 0});
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(free.holdLease("a", start, kUnknown));
}

TEST(MinimumRate, DropsAPeerUnderTheRateOnlyWhileItIsWaitedFor) {
  const MinimumRate rate(1000, 10s);  // 10,000 bytes over each 10 s
  const auto t0 = MinimumRate::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t moved;
    bool waitingForPeer;
    bool keeps;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a stalled peer goes one window after the first check",
       {{0ms, 500, true, true}, {9s, 500, true, true}, {10s, 500, true, false}}},
      {"a trickle under the rate goes", {{0ms, 0, true, true}, {5s, 4000, true, true}, {10s, 9999, true, false}}},
      {"the rate kept, window after window",
       {{0ms, 0, true, true}, {10s, 10000, true, true}, {20s, 20000, true, true}, {31s, 31000, true, true}}},
      {"a late check owes for the whole time", {{0ms, 0, true, true}, {20s, 15000, true, false}}},
      {"time the peer is not waited for is not its",
       {{0ms, 0, true, true}, {9s, 0, false, true}, {18s, 0, true, true}, {19s, 0, true, false}}},
  };
  for (const Case& c : cases) {
    MinimumRate::Window window;
    for (const Step& step : c.steps) {
      EXPECT_EQ(rate.keeps(window, t0 + step.at, step.moved, step.waitingForPeer), step.keeps)
          << c.name << " at " << step.at.count() << " ms";
    }
  }
  MinimumRate::Window window;
  EXPECT_TRUE(MinimumRate(0, 10s).keeps(window, t0 + 1h, 0, true)) << "no rate kept";
}

}  // namespace
}  // namespace vesk::server
