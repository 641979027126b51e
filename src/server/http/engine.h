// The HTTP/1.1 transport under the server: one network thread per core, each
// with its own event loop and its own listening socket on the shared port
// (SO_REUSEPORT, so the kernel spreads connections over the threads), a
// coroutine per connection, and a bounded worker pool for everything that
// may block. Requests become server::Request values; handlers run on a worker
// (or, when the app can answer without blocking, on the network thread) and
// leave their answer in a server::Response, whose streamed body is then sent
// in bounded chunks, with sendfile(2) when the stream has a descriptor.
//
// Timeouts: the request headers must arrive within headerTimeout (counted
// from the connection's start, or from the first byte of a later request),
// an idle keep-alive connection is closed after idleTimeout, and every read
// or write of a body is cut off when ioTimeout passes without a byte moving
// (no overall deadline, so long transfers are not cut short).
//
// Bodies: before a byte of a body is read the app admits the request (its
// credentials, the declared length) or answers it; then it names the
// route's body limit. A body that fits in kBufferedBody is read on the
// network thread before the handler runs, so a slow client never holds a
// worker, into a buffer that grows as the bytes arrive. A larger one (the
// publish upload) is read on demand by the handler's worker, each read
// bounded by ioTimeout, and the whole by minBodyRate.
//
// Memory under hostile clients: each network thread holds at most
// maxConnectionsPerThread connections (a connection past it is answered 503
// and closed), and request headers take kHeaderAllowance bytes of buffer per
// connection freely, anything more from one budget of maxHeaderBytesTotal
// shared by every connection of the engine (a header that finds the budget
// spent is answered 503).
//
// Thread-safe: Shutdown may be called from any thread; Listen and Run are
// called once, in that order, by the owner. With stopOnSignals, SIGINT and
// SIGTERM start the shutdown from the moment Listen succeeds; later signals
// change nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "protocol/request.h"
#include "util/error.h"
#include "util/log.h"

namespace dovrane::server::http {

struct Options {
  std::string host = "0.0.0.0";
  int port = 8080;          // 0: any free port (see Engine::Port)
  int threads = 0;          // network threads; 0: one per core
  int workers = 0;          // worker threads; 0: 4 per core, between 16 and 64
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};
  bool stopOnSignals = false;
  std::chrono::milliseconds signalGrace{std::chrono::seconds(30)};
  size_t maxHeaderBytes = 64 * 1024;
  // A body read on demand (the publish upload) must keep up minBodyRate
  // bytes a second over any bodyRateWindow (body_pace.h), or its read fails
  // with 408; 0: no minimum.
  int64_t minBodyRate = 0;
  std::chrono::milliseconds bodyRateWindow{std::chrono::seconds(20)};
  // Open connections per network thread; 0: no cap.
  int maxConnectionsPerThread = 1024;
  // Header buffer bytes past kHeaderAllowance, summed over connections.
  size_t maxHeaderBytesTotal = 32 << 20;
  std::shared_ptr<Logger> log;  // transport faults at debug level; may be null
};

// What becomes of a request's body, decided before a byte of it is read.
enum class Admission : int {
  kReadBody,    // read it, then handle the request
  kIgnoreBody,  // handle the request without it (the rest is skipped or the connection closed)
  kAnswered,    // the response is already in place: send it, never read the body
};

// What the transport serves.
struct App {
  // Answers one request into the response; must not throw.
  std::function<void(Request&, Response&)> handle;
  // Answers the request on the network thread when that can be done
  // without blocking (skipping the hop to a worker) and returns true; false
  // when the request must run on a worker: nothing was answered, and handle
  // runs it there. Must not throw. May be empty.
  std::function<bool(Request&, Response&)> handleInline;
  // The bytes this request's body may hold (kBufferedBody when empty).
  // Asked on the network thread, once the header is read.
  std::function<int64_t(const Request&)> bodyLimit;
  // Decides on a request that comes with a body, before any of it is read
  // (kReadBody when empty). Runs on the network thread when admitsInline
  // says it will not block for this request, else on a worker.
  std::function<Admission(Request&, Response&)> admit;
  std::function<bool(const Request&)> admitsInline;
};

// Header buffer bytes each connection holds without drawing on the shared
// budget: room for every ordinary request.
inline constexpr size_t kHeaderAllowance = 8 * 1024;

// Counts of connections refused before their request was served.
struct Refusals {
  int64_t connections = 0;  // past maxConnectionsPerThread
  int64_t headerBytes = 0;  // the shared header budget was spent
};

// Bodies up to this size are read whole before the handler runs.
inline constexpr int64_t kBufferedBody = 64 * 1024;

class Engine {
 public:
  Engine(Options opts, App app);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds and listens on host:port. Errors read like
  // "listen tcp 0.0.0.0:8080: bind: address already in use".
  Status Listen();
  // The port actually bound (useful with port 0).
  int Port() const;
  // Serves until a shutdown has completed. Blocks the caller.
  void Run();
  // Starts a graceful shutdown: the listeners close at once, idle
  // connections are closed, requests in flight may finish within grace;
  // connections still open then are dropped. Returns at once; a second call
  // changes nothing.
  void Shutdown(std::chrono::milliseconds grace);

  // Open connections (for tests and the benchmark).
  int Connections() const;
  int NetworkThreads() const;
  int WorkerThreads() const;
  // Jobs waiting for a worker: handlers, and handlers of streamed uploads
  // (their own pool). 0 before Run. Any thread may ask.
  int64_t QueuedJobs() const;
  int64_t QueuedUploads() const;
  // Refusals so far, and the header bytes drawn from the shared budget now.
  // Any thread may ask.
  Refusals Refused() const;
  int64_t HeaderBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrane::server::http
