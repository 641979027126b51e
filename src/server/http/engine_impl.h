// Internals of the transport shared by its two translation units (the
// listeners and shutdown in engine.cpp, the connection coroutine in
// connection.cpp). Only these two files include the network library.
//
// Threading: each Shard (event loop, listener, connection list) is touched
// only by its own network thread; the counters and flags below are atomics.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/http/engine.h"
#include "util/worker_pool.h"

namespace dovrane::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
inline constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);

struct Shard;

// A connection's socket with a deadline, in the manner of beast's
// tcp_stream (the same expires_after / expires_never), but the deadline is a
// time point on the connection that the shard's sweep enforces (it closes
// the socket once the deadline has passed, so whatever waits on it fails),
// not a timer armed and cancelled around every read and write. A keep-alive
// request then costs no timer queue work, no cancelled timer's handler and
// no timerfd update; a deadline is kept to within the sweep's period.
// Unlike Beast's timer, which runs only while an operation is pending, a
// deadline stands until it is replaced: whoever sets one before an
// operation calls expires_never once it completes, unless what follows is
// another operation or the end of the connection, so that a handler's own
// work (a slow store, a worker's read) is never cut short by it.
// Used on the shard's network thread only.
class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = tcp::socket::executor_type;

  explicit TimedSocket(tcp::socket sock) : sock_(std::move(sock)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }

  void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }
  void expires_never() { deadline_ = Clock::time_point::max(); }
  bool Expired(Clock::time_point now) const { return now >= deadline_; }
  // Ends the operations under way with operation_aborted; the socket stays open.
  void cancel() {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return sock_.async_read_some(b, std::forward<Token>(t));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return sock_.async_write_some(b, std::forward<Token>(t));
  }

 private:
  tcp::socket sock_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// One accepted connection; owned by its coroutine. It is on its shard's
// list of timed connections from construction to destruction.
struct Conn {
  Conn(Shard& s, tcp::socket sock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Shard& shard;
  TimedSocket stream;
  beast::flat_buffer buffer;
  // The header block of the response being sent; its capacity is kept from
  // one response to the next.
  std::string head;
  // Waiting for the first byte of a request: a shutdown may close it at once.
  bool idle = true;
  // Bytes of the shared header budget this connection holds.
  size_t headerCharge = 0;
  // "ip:port" of the peer, asked of the socket once per connection.
  std::string peer;
  bool peerKnown = false;
  std::list<Conn*>::iterator pos;
  std::list<Conn*>::iterator timedPos;

  // Closes the socket; pending operations end with an error.
  void Drop();
};

// How often a shard looks for connections past their deadline.
inline constexpr auto kSweepPeriod = std::chrono::milliseconds(50);

// One network thread's share of the server.
struct Shard {
  explicit Shard(Engine::Impl& e) : engine(e), ioc(1), acceptor(ioc) {}
  Engine::Impl& engine;
  // Every Conn of this shard, served or being refused, for the sweep.
  // Declared before the loop: connections still suspended when the loop is
  // destroyed leave this list as they go.
  std::list<Conn*> timed;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::list<Conn*> conns;
  // Connections past the cap being answered 503 and closed.
  int refusing = 0;
  std::thread thread;
};

struct Engine::Impl {
  Impl(Options o, App a);

  Options opts;
  App app;
  std::vector<std::unique_ptr<Shard>> shards;
  // On the first shard's loop; destroyed before the shards.
  std::unique_ptr<asio::signal_set> signals;
  std::unique_ptr<WorkerPool> pool;
  // Handlers whose request body streams from the socket (the publish
  // upload) run here: such a handler waits on its client, and a slow
  // uploader must not take a worker from every other request.
  std::unique_ptr<WorkerPool> streamPool;
  // Set once both pools exist, so other threads may read their queues.
  std::atomic<bool> poolsUp{false};
  int boundPort = 0;

  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};  // open connections
  std::atomic<int64_t> headerBytes{0};  // drawn from the shared header budget
  std::atomic<int64_t> refusedConnections{0};
  std::atomic<int64_t> refusedHeaders{0};

  Mutex mu;
  std::condition_variable_any cv;
  bool shutdownAsked GUARDED_BY(mu) = false;
  std::chrono::milliseconds grace GUARDED_BY(mu){0};

  // Connection bookkeeping, on the shard's thread.
  void Opened(Conn& c);
  void Closed(Conn& c);
  // Sets the connection's share of the header budget to what its buffer
  // holds past kHeaderAllowance when the buffer were `capacity` bytes;
  // false (and nothing changed) when growing it would pass the budget.
  bool ChargeHeader(Conn& c, size_t capacity);
  void Debug(std::string_view msg, std::string_view err) const;
};

// The coroutine that serves one connection until it closes.
asio::awaitable<void> ServeConnection(std::unique_ptr<Conn> conn);
// Answers a connection past the shard's cap with 503 and closes it.
asio::awaitable<void> RefuseConnection(Shard& s, tcp::socket sock);

// Runs fn on the worker pool and resumes the coroutine on its own network
// thread with fn's result.
template <typename F>
auto Offload(WorkerPool& pool, F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&pool, ex](auto handler, F f) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto job = std::make_shared<F>(std::move(f));
        pool.Submit([h, job, ex] {
          auto r = std::make_shared<R>((*job)());
          asio::post(ex, [h, r] { (*h)(std::move(*r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace dovrane::server::http
