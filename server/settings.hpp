// The settings of vesk-server, from its options and environment variables
// (an option wins over its variable, a variable over the built-in default).
// Every bound the server keeps is one of them, with its default here; the
// help text writes each default from these values, and a test holds the
// README, the man page, the unit and the nginx example to them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/sqlite_store.hpp"

#include "common/failure.hpp"
#include "common/sealed_blob.hpp"
#include "common/text.hpp"
#include "server/ip_blocks.hpp"
#include "server/store/make_store.hpp"

namespace vesk::server {

using Millis = std::chrono::milliseconds;

// The buffered-bytes bound when it is not set: room for this many of the
// largest secrets at once, and never less than the floor.
inline constexpr std::size_t kBufferedBlobs = 4;
inline constexpr std::size_t kMinBufferedBytes = std::size_t{64} << 20;
constexpr std::size_t bufferedBytesFor(std::size_t maxBytes) {
  return std::max(kBufferedBlobs * maxBytes, kMinBufferedBytes);
}

// Pieces of a blob an open answer holds at most: the next ones are read
// while one is written, so the disk and the network work side by side.
inline constexpr std::size_t kAnswerPieces = 4;

// What one open answer may hold at once: its pieces read ahead, and what
// the kernel's send queue (which keeps up to twice its bound) holds of it
// while the recipient takes it; neither more than the largest blob.
constexpr std::uint64_t answerMemoryFor(std::uint64_t maxBytes, std::uint64_t sendBufferBytes) {
  return std::min<std::uint64_t>(kAnswerPieces * kBlobChunkBytes, maxBytes) +
         std::min<std::uint64_t>(2 * sendBufferBytes, maxBytes);
}

// One client's share of the buffered bytes when it is not set: a quarter,
// but at least a largest secret and an answer's room, and at most all.
constexpr std::size_t clientBufferedBytesFor(std::size_t buffered, std::size_t maxBytes,
                                             std::size_t sendBufferBytes) {
  const std::uint64_t least = maxBytes + answerMemoryFor(maxBytes, sendBufferBytes);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(buffered, std::max<std::uint64_t>(buffered / 4, least)));
}

// One client's share of the stored bytes when it is not set: a quarter of
// the quota, but at least a largest secret, and at most all; no share when
// there is no quota.
constexpr std::uint64_t clientStoredBytesFor(std::uint64_t stored, std::uint64_t maxBytes) {
  if (stored == 0) return 0;
  return std::min(stored, std::max(stored / 4, maxBytes));
}

// An upload's members and white space around the blob's base64.
inline constexpr std::uint64_t kUploadOverhead = 1024;
// The largest upload body worth reading: the blob's base64 and room for the
// other members. A proxy in front bounds its bodies by the same number.
constexpr std::uint64_t maxRequestBytes(std::uint64_t maxBlob) {
  return base64Length(static_cast<std::size_t>(maxBlob)) + kUploadOverhead;
}

struct Settings {
  std::string host = "127.0.0.1";  // without the brackets of an IPv6 address
  int port = 8787;                 // 0: the system picks a free port
  std::string basePath = "/vesk";  // "" serves at the root; never ends in "/"
  // Where secrets are kept: "sqlite:PATH" or a postgresql:// URI (see
  // store/make_store.hpp). A URI may hold a password, so it is never shown.
  std::string store = "sqlite:vesk.db";
  std::uint64_t maxStoredBytes = 0;     // sealed bytes stored at once; 0: no bound but the disk
  // What one client's secrets may hold of them at once; unless set, a
  // quarter of maxStoredBytes (see clientStoredBytesFor). 0: no share.
  std::uint64_t maxClientStoredBytes = 0;
  Millis storeTimeout{5'000};           // for a connection, a lock or a statement of the database
  Millis readyTimeout{2'000};           // for the database to answer a readiness check
  std::size_t maxBytes = std::size_t{64} << 20;  // largest sealed blob accepted
  // The room an SQLite database keeps in its reserve file for a full disk;
  // unless set, spareBytesFor(maxBytes). 0: no reserve file.
  std::uint64_t spareBytes = spareBytesFor(maxBytes);
  std::int64_t maxLifetime = 30 * 86400;         // largest expires_in, seconds
  // Most views one secret may allow. Each view left may be out on lease at
  // once, so this also bounds the leases one secret can have in flight.
  std::int64_t maxViews = 1000;
  std::string tokenFile;                         // empty: uploads need no token
  // Who may use the sender's page at the service's own address: open (no
  // token asked), token (it asks for an upload token), off (no page);
  // byInstance follows the instance: token with a token file, else open.
  enum class Compose { byInstance, open, token, off };
  Compose compose = Compose::byInstance;
  std::int64_t sweepInterval = 5;                // seconds between deletions of expired secrets
  // How long an open's view stays leased while its client fetches the
  // answer and then asks for the key: renewed while the answer is being
  // taken, given back when it runs out.
  Millis openLease{120'000};
  // How long after its release a lease's key may be asked for again (the
  // answer with the key was lost), counting nothing more.
  Millis ticketLifetime{600'000};

  // Connections: every one costs a socket and a few KiB, never a thread.
  // When the table is full, the connection idle for longest gives way.
  std::size_t maxConnections = 0;         // 0: as many as the descriptor limit allows (connectionsAllowed)
  std::size_t maxClientConnections = 64;  // from one peer address, trusted proxies aside; 0: no bound
  Millis headerTimeout{10'000};           // for a request's whole header block
  Millis bodyTimeout{60'000};             // for a request's whole body
  Millis idleTimeout{15'000};             // between two requests on one connection
  Millis sendTimeout{300'000};            // for a whole answer to be taken by the client
  Millis shutdownTimeout{10'000};         // for requests in flight once a stop is asked for
  // A body or an answer that moves fewer bytes a second than this over a
  // window, while the peer is the one waited for, is dropped; 0: off.
  std::uint64_t minTransferRate = 4 << 10;
  Millis rateWindow{10'000};
  std::size_t maxHeaderBytes = 16 << 10;  // request line and header fields together
  std::size_t maxHeaderFields = 100;
  // What all uploads and open answers in flight may hold in memory together;
  // beyond it new ones are refused as busy. At least maxBytes; unless set,
  // bufferedBytesFor(maxBytes).
  std::size_t maxBufferedBytes = bufferedBytesFor(maxBytes);
  // The kernel's send queue of each connection (it keeps up to twice this).
  std::size_t sendBufferBytes = 512 << 10;
  // What one client's uploads and answers may hold of maxBufferedBytes.
  std::size_t maxClientBufferedBytes = clientBufferedBytesFor(maxBufferedBytes, maxBytes, sendBufferBytes);
  // Locked memory for the small secrets in flight (keys, tokens, tickets).
  std::size_t secretMemory = 4 << 20;
  std::size_t storeWorkers = 16;  // threads that wait on the store
  // Event loops, each on a thread of its own, that share the connections
  // out; 0: one a core (loopsFor()).
  std::size_t loops = 0;

  // Fair use: uploads a minute from one client (the token on a token
  // instance, else the address); 0: no bound.
  std::size_t maxClientUploads = 30;
  // Opens (the first step, which leases a view) a minute from one client,
  // the address; 0: no bound. A recipient opens a link or two; a
  // client that opens over and over is probing ids or filling the store
  // with leases.
  std::size_t maxClientOpens = 60;
  // Leases one client may hold in flight at once, over every secret: opens
  // whose answer went out and whose key has not been asked for yet; 0: no
  // bound.
  std::size_t maxClientLeases = 32;
  // Peers whose X-Forwarded-For or Forwarded names the client.
  TrustedProxies trustedProxies;

  // Where /metrics is served, apart from the service: empty host, off.
  std::string metricsHost;
  int metricsPort = 0;

  // Clients reach the service over https (through a proxy that ends TLS):
  // answers tell browsers to keep to https.
  bool hsts = false;

  bool operator==(const Settings&) const = default;
};

// What --compose comes to on this instance.
inline Settings::Compose composeMode(const Settings& s) {
  if (s.compose != Settings::Compose::byInstance) return s.compose;
  return s.tokenFile.empty() ? Settings::Compose::open : Settings::Compose::token;
}

// Bounds of the settings. A sealed blob holds at least a nonce and a tag;
// the upper bound keeps a blob well inside what a database stores, and
// clients that open secrets read no more than it.
inline constexpr std::size_t kMinBlobSetting = kSealedOverhead;
inline constexpr std::size_t kMaxBytesCeiling = kLargestSealedBlob;
inline constexpr std::int64_t kMaxLifetimeCeiling = std::int64_t{100} * 365 * 86400;
// The most views a setting may allow: a client sends max_views as a JSON
// number, and a page reads it back exactly below 2^53.
inline constexpr std::int64_t kMaxViewsCeiling = 1'000'000'000;

// The most event loops the server runs: past the cores a machine has,
// more loops only cost threads.
inline constexpr std::size_t kMaxLoops = 64;

// The event loops the server runs: the setting, or one for each core the
// system reports (one when it reports none), at most kMaxLoops.
std::size_t loopsFor(const Settings& settings);

// What one open answer may hold at once with these settings.
inline std::uint64_t answerMemory(const Settings& settings) {
  return answerMemoryFor(settings.maxBytes, settings.sendBufferBytes);
}

// The connections that `descriptorLimit` open files leave room for, once
// the listening sockets, the store's files and connections and the
// standard streams have theirs.
std::size_t connectionsAllowed(std::uint64_t descriptorLimit, const Settings& settings);

struct Invocation {
  Settings settings;
  bool help = false;     // -h or --help: print usageText() and stop
  bool version = false;  // --version: print the version and stop
  bool check = false;    // --check: read the settings and the token file, then stop
  std::string backup;    // --backup PATH: copy the SQLite database to PATH, then stop
  std::string restore;   // --restore PATH: bring the SQLite database back from PATH, then stop
  bool yes = false;      // --yes: restore even secrets that may have been opened since
};

// Looks up an environment variable; nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the command-line arguments (without the program name) and the
// environment. Fails with a message naming the option or variable at fault.
// A variable set to the empty string counts as unset.
Result<Invocation> parseSettings(std::span<const std::string_view> args, const Environment& env);

// The text printed for --help, ending in a line feed.
std::string usageText();

// One setting's default as --help shows it: `value` as the setting would
// be written ("64MiB", "5s"), empty when the setting is unset by default;
// `note` what it amounts to ("no bound but the disk"), or empty.
struct SettingDefault {
  std::string_view option;
  std::string_view variable;
  std::string value;
  std::string note;
};
// Every setting's, in the order of the help text.
std::vector<SettingDefault> settingDefaults();

// Where secrets are kept, as the log may show it: never a password.
std::string storeText(const Settings& settings);

// What the store is made with.
StoreSettings storeSettingsOf(const Settings& settings);

// An address as it stands in a URL: "[::1]" for an IPv6 host.
std::string urlHost(std::string_view host);
inline std::string urlHost(const Settings& settings) { return urlHost(settings.host); }

}  // namespace vesk::server
