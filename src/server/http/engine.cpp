// Listeners, network threads and the graceful shutdown of the transport.
#include <sys/socket.h>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <csignal>

#include "server/http/engine_impl.h"

namespace dovrane::server::http {

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

thread_local bool tlsNetwork = false;

// Accept failures caused by a lack of descriptors or memory repeat until some
// connection closes; pausing keeps the loop from spinning meanwhile.
bool isResourceShortage(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

asio::awaitable<void> acceptLoop(Shard& s) {
  asio::steady_timer pause(s.ioc);
  while (true) {
    auto [ec, sock] = co_await s.acceptor.async_accept(kTupleAwait);
    if (s.engine.stopping || !s.acceptor.is_open()) co_return;
    if (ec) {
      s.engine.Debug("accept failed", ec.message());
      if (isResourceShortage(ec)) {
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(kTupleAwait);
      }
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const int cap = s.engine.opts.maxConnectionsPerThread;
    if (cap > 0 && s.conns.size() >= static_cast<size_t>(cap)) {
      s.engine.refusedConnections.fetch_add(1, std::memory_order_relaxed);
      // Answering takes a moment; while as many refusals as the cap are
      // under way, more are closed without a word.
      if (s.refusing < cap) asio::co_spawn(s.ioc, RefuseConnection(s, std::move(sock)), [](std::exception_ptr) {});
      continue;
    }
    auto conn = std::make_unique<Conn>(s, std::move(sock));
    asio::co_spawn(s.ioc, ServeConnection(std::move(conn)), [](std::exception_ptr) {});
  }
}

// Closes the connections whose deadline has passed, every kSweepPeriod,
// until the loop stops.
asio::awaitable<void> sweepLoop(Shard& s) {
  asio::steady_timer tick(s.ioc);
  while (true) {
    tick.expires_after(kSweepPeriod);
    auto [ec] = co_await tick.async_wait(kTupleAwait);
    if (ec) co_return;
    const auto now = TimedSocket::Clock::now();
    for (Conn* c : s.timed) {
      // Closing only ends what waits on the socket; the connection leaves
      // the list later, on its own coroutine.
      if (c->stream.Expired(now) && c->stream.socket().is_open()) {
        boost::system::error_code ignored;
        c->stream.socket().close(ignored);
      }
    }
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<tcp::endpoint> endpointOf(const std::string& host, int port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(port));
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty())
    return Failf("listen tcp {}:{}: lookup {}: {}", host, port, host,
                 lowerFirst(ec ? ec.message() : "no such host"));
  return results.begin()->endpoint();
}

}  // namespace

bool OnNetworkThread() { return tlsNetwork; }

Conn::Conn(Shard& s, tcp::socket sock) : shard(s), stream(std::move(sock)) {
  timedPos = shard.timed.insert(shard.timed.end(), this);
}

Conn::~Conn() { shard.timed.erase(timedPos); }

void Conn::Drop() {
  boost::system::error_code ec;
  auto& sock = stream.socket();
  if (!sock.is_open()) return;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

Engine::Impl::Impl(Options o, App a) : opts(std::move(o)), app(std::move(a)) {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (opts.threads <= 0) opts.threads = cores;
  if (opts.workers <= 0) opts.workers = std::clamp(4 * cores, 16, 64);
}

void Engine::Impl::Opened(Conn& c) {
  live.fetch_add(1);
  c.pos = c.shard.conns.insert(c.shard.conns.end(), &c);
}

void Engine::Impl::Closed(Conn& c) {
  ChargeHeader(c, 0);
  c.shard.conns.erase(c.pos);
  if (live.fetch_sub(1) == 1) {
    MutexLock lock(mu);
    cv.notify_all();
  }
}

bool Engine::Impl::ChargeHeader(Conn& c, size_t capacity) {
  const auto want = static_cast<int64_t>(capacity > kHeaderAllowance ? capacity - kHeaderAllowance : 0);
  const auto held = static_cast<int64_t>(c.headerCharge);
  if (want == held) return true;  // most headers: nothing to move
  if (want < held) {
    headerBytes.fetch_sub(held - want, std::memory_order_relaxed);
  } else {
    const auto budget = static_cast<int64_t>(opts.maxHeaderBytesTotal);
    int64_t cur = headerBytes.load(std::memory_order_relaxed);
    do {
      if (cur + (want - held) > budget) return false;
    } while (!headerBytes.compare_exchange_weak(cur, cur + (want - held), std::memory_order_relaxed));
  }
  c.headerCharge = static_cast<size_t>(want);
  return true;
}

void Engine::Impl::Debug(std::string_view msg, std::string_view err) const {
  if (opts.log) opts.log->Debug(msg, {{"err", err}});
}

Engine::Engine(Options opts, App app) : impl_(std::make_unique<Impl>(std::move(opts), std::move(app))) {
  // A peer that goes away mid-response must not kill the process: sendfile
  // cannot be told MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
}

Engine::~Engine() {
  if (impl_->pool) impl_->pool->Stop();
  if (impl_->streamPool) impl_->streamPool->Stop();
}

Status Engine::Listen() {
  Impl& e = *impl_;
  const std::string where = fmt::format("listen tcp {}:{}", e.opts.host, e.opts.port);
  DOVRANE_ASSIGN(tcp::endpoint ep, endpointOf(e.opts.host, e.opts.port));
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    e.shards.clear();
    return Failf("{}: {}: {}", where, op, lowerFirst(ec.message()));
  };
  boost::system::error_code ec;
  // Every listener shares the port through SO_REUSEPORT, which would also
  // let a second server of the same user share it silently. A bind without
  // SO_REUSEPORT first proves that nothing listens there (and picks the port
  // when 0 is asked). It does take SO_REUSEADDR, as the listeners do: the
  // connections of a server that just stopped linger in TIME_WAIT for a
  // minute, and a restart must not fail on them.
  {
    asio::io_context probeCtx;
    tcp::acceptor probe(probeCtx);
    probe.open(ep.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (ec) return fail("bind", ec);
    ep.port(probe.local_endpoint().port());
  }
  for (int i = 0; i < e.opts.threads; ++i) {
    auto s = std::make_unique<Shard>(e);
    s->acceptor.open(ep.protocol(), ec);
    if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s->acceptor.set_option(ReusePort(true), ec);
    if (ec) return fail("socket", ec);
    s->acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    e.shards.push_back(std::move(s));
  }
  e.boundPort = ep.port();
  if (e.opts.stopOnSignals) {
    // Registered now, a signal that arrives before Run waits for it.
    e.signals = std::make_unique<asio::signal_set>(e.shards.front()->ioc, SIGINT, SIGTERM);
    e.signals->async_wait([this](const boost::system::error_code& err, int) {
      // Left registered, later signals are swallowed: a second one during
      // the drain changes nothing.
      if (!err) Shutdown(impl_->opts.signalGrace);
    });
  }
  return Ok();
}

int Engine::Port() const { return impl_->boundPort; }
int Engine::Connections() const { return impl_->live.load(); }
int Engine::NetworkThreads() const { return impl_->opts.threads; }
int Engine::WorkerThreads() const { return impl_->opts.workers; }
int64_t Engine::QueuedJobs() const {
  return impl_->poolsUp.load(std::memory_order_acquire) ? impl_->pool->Queued() : 0;
}
Refusals Engine::Refused() const {
  return {impl_->refusedConnections.load(std::memory_order_relaxed),
          impl_->refusedHeaders.load(std::memory_order_relaxed)};
}
int64_t Engine::HeaderBytes() const { return impl_->headerBytes.load(std::memory_order_relaxed); }
int64_t Engine::QueuedUploads() const {
  return impl_->poolsUp.load(std::memory_order_acquire) ? impl_->streamPool->Queued() : 0;
}

void Engine::Run() {
  Impl& e = *impl_;
  e.pool = std::make_unique<WorkerPool>(e.opts.workers);
  e.streamPool = std::make_unique<WorkerPool>(e.opts.workers);
  e.poolsUp.store(true, std::memory_order_release);
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& s : e.shards) {
    guards.emplace_back(s->ioc.get_executor());
    asio::co_spawn(s->ioc, acceptLoop(*s), [](std::exception_ptr) {});
    asio::co_spawn(s->ioc, sweepLoop(*s), [](std::exception_ptr) {});
    s->thread = std::thread([&io = s->ioc] {
      tlsNetwork = true;
      while (true) {
        try {
          io.run();
          return;
        } catch (...) {
          // A handler fault must not take the network thread down.
        }
      }
    });
  }

  {
    MutexLock lock(e.mu);
    e.cv.wait(lock, [&]() REQUIRES(e.mu) { return e.shutdownAsked; });
    auto deadline = std::chrono::steady_clock::now() + e.grace;
    e.stopping = true;
    for (auto& s : e.shards) {
      asio::post(s->ioc, [sh = s.get()] {
        boost::system::error_code ec;
        sh->acceptor.close(ec);
        for (Conn* c : sh->conns)
          if (c->idle) c->Drop();
      });
    }
    e.cv.wait_until(lock, deadline, [&] { return e.live.load() == 0; });
    if (e.live.load() > 0) {
      for (auto& s : e.shards) {
        asio::post(s->ioc, [sh = s.get()] {
          for (Conn* c : sh->conns) c->Drop();
        });
      }
      // Dropped connections end as soon as their current step fails; a
      // handler still busy on a worker finishes first.
      e.cv.wait(lock, [&] { return e.live.load() == 0; });
    }
  }

  guards.clear();
  for (auto& s : e.shards) {
    s->ioc.stop();
    if (s->thread.joinable()) s->thread.join();
  }
  e.pool->Stop();
  e.streamPool->Stop();
}

void Engine::Shutdown(std::chrono::milliseconds grace) {
  Impl& e = *impl_;
  MutexLock lock(e.mu);
  if (e.shutdownAsked) return;
  e.shutdownAsked = true;
  e.grace = grace;
  e.cv.notify_all();
}

}  // namespace dovrane::server::http
