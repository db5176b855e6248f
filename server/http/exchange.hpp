// Where HTTP hands a request over to the service that answers it.
//
// A connection reads a request's header, checks its framing, and asks its
// RequestHandler for a Request: the service's state for that one request,
// made fresh for each and dropped whole when the next one begins. The
// request answers through the Exchange, the connection's side: the parsed
// header, the client's share of memory, the body, and the answer's bytes.
// Everything here runs on the thread of the event loop that owns the
// connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret_buffer.hpp"
#include "server/http/client_ledger.hpp"
#include "server/http/request_parser.hpp"
#include "server/log_line.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"

namespace vesk::server {

// What is wrong with a request as HTTP, before anything of it is routed.
enum class HttpFault {
  malformed,          // not well-formed HTTP/1.1
  conflictingLength,  // two different Content-Length values
  lengthAndCoding,    // a Content-Length beside a Transfer-Encoding
  unknownCoding,      // a transfer coding other than chunked alone
  compressedBody,     // a body under a Content-Encoding
  headerTooLarge,     // the header block is over its bound in bytes
  tooManyFields,      // ... or in fields
};

// How the reading of a body ended.
enum class BodyEnd {
  whole,     // every byte read
  stopped,   // the body's sink refused a piece
  overLimit, // a chunked body grew past the parser's body limit
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const Settings& settings() const = 0;
  // The request's header; its body is read by readBody().
  virtual RequestParser& request() = 0;
  // Whose share of memory the request takes: the peer, or the client a
  // trusted proxy forwards for.
  virtual const std::string& client() const = 0;
  // The connection is closed: nothing more can be sent.
  virtual bool closed() const = 0;
  // The server is stopping.
  virtual bool stopping() const = 0;

  // Memory for the request's body and answer, within the client's share
  // and the total; given back whole by unclaimAll(), but for what the
  // kernel still queues of an answer.
  virtual bool claim(std::uint64_t bytes) = 0;
  virtual std::uint64_t claimed() const = 0;
  virtual void unclaimAll() = 0;
  // Takes one upload from `uploader`'s pace; when none is left, how long
  // until the next.
  virtual std::optional<std::chrono::steady_clock::duration> takeUpload(const std::string& uploader) = 0;
  // What every client holds of the service's shares: the pace of its
  // opens and the leases it holds among them.
  virtual SharedLedger& ledger() = 0;

  // The request waits on other work (the store, a check): no deadline of
  // the client's runs meanwhile.
  virtual void working() = 0;
  // Keeps the connection alive while work for it is under way; let go of
  // on the loop.
  virtual std::shared_ptr<void> hold() = 0;
  virtual boost::asio::io_context& loop() = 0;
  // Threads for blocking calls, and one of its own for readiness checks.
  virtual boost::asio::thread_pool& workers() = 0;
  virtual boost::asio::thread_pool& checker() = 0;

  // Reads the body (after a 100 Continue, when the client waits for one)
  // into the parser's sink; the request hears of its end by bodyRead(). A
  // body that stops arriving in time is dropped with the connection.
  virtual void readBody() = 0;

  // A whole answer. `extra` holds more header fields, each ending in CRLF.
  virtual void send(int status, std::string_view type, std::string body, std::string_view extra,
                    bool closeAfter) = 0;
  // A whole answer whose body holds a secret (a key): the body is wiped as
  // soon as it has been written.
  virtual void sendSecret(int status, std::string_view type, SecretBuffer body) = 0;
  // The same with a body that outlives the write.
  virtual void sendStatic(int status, std::string_view type, std::string_view body, std::string_view extra) = 0;

  // An answer streamed in pieces: the head, then each piece as the last is
  // written (`written` is told whether it went out), then finishAnswer(),
  // or cutAnswer() when it cannot go on. `extra` carries a ticket: it is
  // wiped once the head has been written.
  virtual void startAnswer(int status, std::string_view type, std::uint64_t length, SecretBuffer extra) = 0;
  virtual void writePiece(std::span<const std::uint8_t> piece, std::function<void(bool written)> written) = 0;
  virtual bool headSent() const = 0;
  // Whether the client was cut for taking the answer too slowly (by the
  // minimum rate, or by the kernel), and counted so.
  virtual bool cutForSlowness() const = 0;
  virtual void finishAnswer() = 0;
  virtual void cutAnswer() = 0;
  // Closes at once, counted as dropped in `phase`.
  virtual void drop(Metrics::Dropped phase) = 0;
};

// The service's state for one request.
class Request {
 public:
  virtual ~Request() = default;
  // The header is read and its framing sound.
  virtual void start() = 0;
  // The header or its framing is at fault; the answer closes the
  // connection.
  virtual void refuseFault(HttpFault fault) = 0;
  // The body is read, or stopped.
  virtual void bodyRead(BodyEnd end) = 0;
  // For the access log and the metrics: the path's pattern ("-" for none)
  // and the route's name among the metrics' labels.
  virtual std::string_view pattern() const = 0;
  virtual std::string_view routeName() const = 0;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // A request's state, made fresh for each request on `exchange`.
  virtual std::shared_ptr<Request> begin(Exchange& exchange) = 0;
  // SIGHUP: what the handler reads from files is read again.
  virtual void reload() {}
};

}  // namespace vesk::server
