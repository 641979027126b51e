// The connection coroutine: reads requests, hands them to the app, and sends
// the answers, keeping the connection alive between requests when it can.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <array>
#include <future>
#include <span>

#include "server/http/body_pace.h"
#include "server/http/engine_impl.h"
#include "protocol/http_error.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::server::http {

bool OnNetworkThread();

namespace {

namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr size_t kChunk = 64 * 1024;
// A body the handler left unread is skipped when this small; past it the
// connection is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kErrorWriteTime = std::chrono::seconds(5);

// The Date header, formatted once a second per thread.
const std::string& dateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(FromUnix(now));
  }
  return text;
}

Result<size_t> tooLarge() { return Fail(HTTPError(413, "request body too large")); }

// True when the parser refused what the client sent (a chunk size that is
// no number or passes 64 bits, say), rather than the connection failing.
bool malformedBody(const beast::error_code& ec) {
  return ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::body_limit;
}

// A scratch buffer for bytes read only to be thrown away (a body left
// unread, the input of a closing connection). One per network thread
// serves all its connections: their reads complete one at a time on that
// thread, and what lands there is never looked at.
std::span<char> discardBuffer() {
  thread_local std::array<char, 16 * 1024> scratch;
  return scratch;
}

// Reads a large body from the socket for a handler that runs on a worker:
// each read is started on the connection's network thread and waited for,
// and fails when ioTimeout passes without a byte arriving, or with 408 when
// the body falls below its minimum rate (BodyPace).
Result<size_t> tooSlow(const BodyPace& pace) {
  return Fail(HTTPError(408, fmt::format("upload too slow: less than {} bytes a second over {}", pace.Rate(),
                                         FormatDuration(pace.Window()))));
}

constexpr size_t kBodyReadBytes = 1 << 20;

class SocketBody : public ReadStream {
 public:
  SocketBody(Conn& c, Parser& p, bool expectContinue)
      : conn_(c), parser_(p), expect_(expectContinue), timeout_(c.shard.engine.opts.ioTimeout),
        pace_(c.shard.engine.opts.minBodyRate, c.shard.engine.opts.bodyRateWindow) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (n == 0 || parser_.is_done()) return size_t{0};
    if (OnNetworkThread()) return Failf("read request body: not allowed on a network thread");
    std::promise<Result<size_t>> done;
    auto fut = done.get_future();
    asio::post(conn_.stream.get_executor(), [this, out, n, &done] { start(out, n, done); });
    return fut.get();
  }

  // True when the client was sent "100 Continue" (it will send the body).
  bool Continued() const { return sent100_; }

 private:
  void start(char* out, size_t n, std::promise<Result<size_t>>& done) {
    if (expect_ && !sent100_) {
      sent100_ = true;
      static const std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_.stream.expires_after(timeout_);
      asio::async_write(conn_.stream, asio::buffer(k100.data(), k100.size()),
                        [this, out, n, &done](beast::error_code ec, size_t) {
                          conn_.stream.expires_never();
                          if (ec) return done.set_value(Failf("read request body: {}", ec.message()));
                          start(out, n, done);
                        });
      return;
    }
    if (parser_.is_done()) return done.set_value(size_t{0});
    if (aheadError_ && conn_.buffer.size() == 0)
      return done.set_value(Failf("read request body: {}", aheadError_.message()));
    parser_.get().body().data = out;
    parser_.get().body().size = n;
    // Beast reads at most the connection buffer's free capacity at a time,
    // and an idle connection's buffer is shrunk to its last read (about
    // 1 KiB): without room for what the caller asks (up to 1 MiB) a large
    // upload would move in 1 KiB reads, each a round trip between threads.
    // The room doubles with each read, from 64 KiB, so a stalled upload
    // holds little.
    size_t want = std::min({n, kBodyReadBytes, std::max(kChunk, 2 * conn_.buffer.capacity())});
    if (conn_.buffer.capacity() < want) conn_.buffer.reserve(want);
    conn_.stream.expires_after(timeout_);
    armPace();
    bhttp::async_read_some(conn_.stream, conn_.buffer, parser_,
                           [this, out, n, &done](beast::error_code ec, size_t) {
                             // The deadline bounds the wait on the socket, not
                             // what the handler does with the bytes.
                             conn_.stream.expires_never();
                             size_t got = n - parser_.get().body().size;
                             parser_.get().body().data = nullptr;
                             paceTimer_.cancel();
                             pace_.Received(got, BodyPace::Clock::now());
                             if (slow_) return done.set_value(tooSlow(pace_));
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec == bhttp::error::body_limit) return done.set_value(tooLarge());
                             if (malformedBody(ec))
                               return done.set_value(Fail(HTTPError(400, "malformed request: " + ec.message())));
                             if (ec) return done.set_value(Failf("read request body: {}", ec.message()));
                             if (got == 0 && !parser_.is_done()) return start(out, n, done);
                             done.set_value(got);
                             readAhead();
                           });
  }

  // While the handler deals with what it was just given, what the socket
  // holds already is moved into the connection buffer, without waiting, so
  // that the handler's next read finds it there instead of waiting on a
  // read of the socket. The handler cannot end the request meanwhile: that
  // runs on this thread, after this returns.
  void readAhead() {
    if (parser_.is_done() || aheadError_) return;
    const size_t room = conn_.buffer.capacity() - conn_.buffer.size();
    if (room < kChunk) return;
    auto space = conn_.buffer.prepare(room);
    ssize_t k = ::recv(conn_.stream.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (k > 0) {
      conn_.buffer.commit(static_cast<size_t>(k));
    } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Reported by the next read, as a read of the socket would have.
      aheadError_ = beast::error_code(errno, boost::system::system_category());
    }
    // 0, the end of the stream, is found again by the next read.
  }

  // Cancels the read when the body falls below its minimum rate first.
  // The socket stays open (the stream's own deadline would close it), so
  // the handler's 408 still reaches the client.
  void armPace() {
    slow_ = false;
    auto now = BodyPace::Clock::now();
    pace_.Start(now);
    auto left = pace_.Left(now);
    if (!left || *left >= timeout_) return;
    paceTimer_.expires_after(*left);
    paceTimer_.async_wait([this, gen = ++paceGen_](beast::error_code ec) {
      if (ec || gen != paceGen_) return;  // the read ended first
      slow_ = true;
      conn_.stream.cancel();
    });
  }

  Conn& conn_;
  Parser& parser_;
  bool expect_;
  std::chrono::milliseconds timeout_;
  BodyPace pace_;
  asio::steady_timer paceTimer_{conn_.stream.get_executor()};
  uint64_t paceGen_ = 0;
  bool slow_ = false;
  bool sent100_ = false;
  beast::error_code aheadError_;
};

// A body read whole before the handler ran; when it went past the route's
// limit, what was read and then the 413 refusal.
class BufferedBody : public ReadStream {
 public:
  BufferedBody(std::string data, bool overLimit) : data_(std::move(data)), over_(overLimit) {}
  Result<size_t> Read(char* out, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    if (k == 0 && n > 0 && over_) return tooLarge();
    std::memcpy(out, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool over_;
};

// Answers a request refused before it reached the app in the app's own
// error form, and closes.
asio::awaitable<void> writeRefusal(Conn& c, int code, std::string_view message) {
  std::string body = ErrorBody(message);
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nDate: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      StatusLine(code), dateNow(), body.size(), body);
  c.stream.expires_after(kErrorWriteTime);
  co_await asio::async_write(c.stream, asio::buffer(msg), kTupleAwait);
}

// The path with each "%" that two hex digits do not follow written "%25".
// Such a path still routes (the stray "%" stands for itself), so that the
// route's own checks can name the bad escape instead of a bare refusal.
std::string escapeStrayPercents(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    if (path[i] == '%' && !EscapeAt(path, i)) out += "25";
  }
  return out;
}

// Path and query of an origin-form target; false when it is malformed.
bool parseOriginForm(std::string_view t, Request& req) {
  if (auto u = boost::urls::parse_origin_form(t)) {
    req.path = u->path();
    req.rawPath = std::string(u->encoded_path());
    req.rawQuery = std::string(u->encoded_query());
    return true;
  }
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  std::string fixed = escapeStrayPercents(rawPath);
  if (fixed.size() == rawPath.size()) return false;  // malformed otherwise
  if (q != std::string_view::npos) fixed += t.substr(q);
  auto u = boost::urls::parse_origin_form(fixed);
  if (!u) return false;
  req.path = u->path();
  req.rawPath = std::string(rawPath);
  req.rawQuery = std::string(u->encoded_query());
  return true;
}

// Fills req from the parsed header; the reason when the request is
// malformed, else null. An HTTP/1.0 request may come without a Host header:
// its host stays empty, and the app takes it for the public host. A target
// in absolute form ("http://host/path") names the host itself, and the
// Host header is then ignored (RFC 9112 section 3.2.2).
const char* buildRequest(const Parser& p, Conn& c, Request& req) {
  const auto& h = p.get();
  size_t hosts = h.count(bhttp::field::host);
  if (hosts > 1) return "more than one Host header";
  if (hosts == 0 && h.version() >= 11) return "missing Host header";
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.host = std::string(h[bhttp::field::host]);
  std::string_view t = req.target;
  constexpr const char* kBadTarget = "malformed request target";
  if (t.empty()) return kBadTarget;
  if (t.front() == '/') {
    if (!parseOriginForm(t, req)) return kBadTarget;
  } else {
    auto u = boost::urls::parse_absolute_uri(t);
    if (!u) return kBadTarget;
    auto scheme = u->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return kBadTarget;
    // Credentials in a URL have no place in a request (RFC 9110 section 4.2.4).
    if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) return kBadTarget;
    req.host = std::string(u->encoded_host_and_port());
    req.path = u->path();
    req.rawPath = std::string(u->encoded_path());
    req.rawQuery = std::string(u->encoded_query());
  }
  if (req.path.empty() || req.path.front() != '/') {
    req.path.insert(req.path.begin(), '/');
    req.rawPath.insert(req.rawPath.begin(), '/');
  }
  for (const auto& f : h) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  // Neither a length nor chunked: the request has no body (RFC 9112
  // section 6.3), which binds as a declared length of 0 does.
  if (auto len = p.content_length()) req.contentLength = static_cast<int64_t>(*len);
  else if (!p.chunked()) req.contentLength = 0;
  if (!c.peerKnown) {
    c.peerKnown = true;
    boost::system::error_code ec;
    auto peer = c.stream.socket().remote_endpoint(ec);
    if (!ec) c.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  req.remoteAddr = c.peer;
  return nullptr;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name)
    if (ch <= ' ' || ch == ':' || static_cast<unsigned char>(ch) >= 127) return false;
  return true;
}

void appendValue(std::string& out, std::string_view v) {
  for (char ch : v) out.push_back(ch == '\r' || ch == '\n' || ch == '\0' ? ' ' : ch);
}

enum class Framing { kNone, kLength, kChunked, kUntilClose };

// The status line and header block, written over s; the transport owns the
// framing fields.
void head(std::string& s, const Response& res, Framing framing, int64_t length, bool keepAlive, bool http11) {
  s.clear();
  s.reserve(256);
  int code = res.Status();
  std::string_view reason = StatusText(code);
  s += "HTTP/1.1 ";
  s += std::to_string(code);
  s += ' ';
  if (reason.empty()) s += "status code " + std::to_string(code);
  else s += reason;
  s += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : res.Header().All()) {
    if (!validFieldName(name) || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection"))
      continue;
    hasDate = hasDate || EqualFold(name, "Date");
    s += name;
    s += ": ";
    appendValue(s, value);
    s += "\r\n";
  }
  if (!hasDate) {
    s += "Date: ";
    s += dateNow();
    s += "\r\n";
  }
  if (framing == Framing::kLength) {
    s += "Content-Length: ";
    s += std::to_string(length);
    s += "\r\n";
  } else if (framing == Framing::kChunked) {
    s += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive) s += "Connection: close\r\n";
  else if (!http11) s += "Connection: keep-alive\r\n";
  s += "\r\n";
}

// Sends a file range with sendfile(2), counting into sent; false after a
// failure.
asio::awaitable<bool> sendFile(Conn& c, int fd, int64_t offset, int64_t length, int64_t& sent) {
  auto& sock = c.stream.socket();
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t off = static_cast<off_t>(offset);
  while (sent < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, 1 << 20));
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // A peer that stops reading would otherwise hold the connection for
    // ever: past the deadline the sweep closes the socket.
    c.stream.expires_after(c.shard.engine.opts.ioTimeout);
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTupleAwait);
    c.stream.expires_never();
    if (wec) co_return false;
  }
  co_return true;
}

// Writes the buffers whole; false after a failure. What the socket takes at
// once is sent here and now: most answers fit its send buffer, and an
// answer sent without a trip through the loop leaves the loop one queued
// completion and one poll of the socket set fewer. The rest, if any, waits
// for the socket under the write deadline.
template <typename Buffers>
asio::awaitable<bool> writeAll(Conn& c, const Buffers& parts) {
  boost::container::small_vector<iovec, 4> iov;
  for (auto it = asio::buffer_sequence_begin(parts); it != asio::buffer_sequence_end(parts); ++it) {
    asio::const_buffer b(*it);
    iov.push_back({const_cast<void*>(b.data()), b.size()});
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  ssize_t n;
  do {
    n = ::sendmsg(c.stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
  beast::buffers_suffix<Buffers> rest(parts);
  rest.consume(n > 0 ? static_cast<size_t>(n) : 0);
  if (asio::buffer_size(rest) == 0) co_return true;
  c.stream.expires_after(c.shard.engine.opts.ioTimeout);
  auto [ec, sent] = co_await asio::async_write(c.stream, rest, kTupleAwait);
  c.stream.expires_never();
  co_return !ec;
}

// Sends a stream read in chunks on the worker pool; false after a failure.
asio::awaitable<bool> sendStream(Conn& c, ReadStream& body, int64_t length, bool chunked,
                                 int64_t& sent) {
  WorkerPool& pool = *c.shard.engine.pool;
  std::vector<char> buf(kChunk);
  while (length < 0 || sent < length) {
    size_t want = length < 0 ? buf.size()
                             : static_cast<size_t>(std::min<int64_t>(length - sent, kChunk));
    Result<size_t> got = co_await Offload(pool, [&body, &buf, want] {
      return body.Read(buf.data(), want);
    });
    if (!got) co_return false;
    if (*got == 0) break;
    std::array<asio::const_buffer, 3> parts;
    std::string size = fmt::format("{:x}\r\n", *got);
    size_t k = 0;
    if (chunked) parts[k++] = asio::buffer(size);
    parts[k++] = asio::buffer(buf.data(), *got);
    if (chunked) parts[k++] = asio::buffer("\r\n", 2);
    if (!(co_await writeAll(c, std::span(parts.data(), k)))) co_return false;
    sent += static_cast<int64_t>(*got);
  }
  if (length >= 0 && sent < length) co_return false;  // the stream ended early
  if (!chunked) co_return true;
  co_return co_await writeAll(c, asio::buffer("0\r\n\r\n", 5));
}

// Writes the response; false when the connection cannot carry another one.
asio::awaitable<bool> writeResponse(Conn& c, const Request& req, Response& res, bool keepAlive,
                                    bool http11, int64_t& sent) {
  int code = res.Status();
  bool bodyless = code < 200 || code == 204 || code == 304;
  bool isHead = req.method == "HEAD";
  Framing framing = bodyless ? Framing::kNone : Framing::kLength;
  int64_t length = bodyless ? 0 : res.Length();
  ReadStream* stream = res.Kind() == Response::BodyKind::kStream ? res.StreamBody() : nullptr;
  if (stream && length < 0 && !bodyless) {
    if (isHead) framing = Framing::kNone;
    else if (http11) framing = Framing::kChunked;
    else {
      framing = Framing::kUntilClose;
      keepAlive = false;
    }
  }
  std::string& h = c.head;
  head(h, res, framing, length, keepAlive, http11);
  bool withBody = !bodyless && !isHead;
  if (res.Kind() == Response::BodyKind::kText && withBody) {
    const std::string& text = res.TextBody();
    const std::array<asio::const_buffer, 2> parts{asio::buffer(h), asio::buffer(text)};
    if (!(co_await writeAll(c, parts))) co_return false;
    sent = static_cast<int64_t>(text.size());
    co_return keepAlive;
  }
  if (!(co_await writeAll(c, asio::buffer(h)))) co_return false;
  if (!stream || !withBody) co_return keepAlive;
  bool ok;
  if (stream->Fd() >= 0 && length >= 0) {
    ok = co_await sendFile(c, stream->Fd(), stream->FdOffset(), length, sent);
  } else {
    ok = co_await sendStream(c, *stream, length, framing == Framing::kChunked, sent);
  }
  co_return ok && keepAlive;
}

// True unless the request names a transfer coding other than a lone
// "chunked": the parser takes any other list for a message without a body.
bool transferCodingKnown(const Parser& p) {
  int codings = 0;
  bool chunked = false;
  for (const auto& f : p.get()) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    for (std::string_view v = f.value(); !v.empty();) {
      size_t comma = v.find(',');
      std::string_view coding = TrimSpace(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked = EqualFold(coding, "chunked");
    }
    if (codings == 0) return false;
  }
  return codings == 0 || (codings == 1 && chunked);
}

// A body read whole before the handler runs: the stream, or null when the
// connection failed, with the parser's refusal when the client sent what
// no body can be (answered 400).
struct BufferedRead {
  Reader body;
  beast::error_code malformed;
};

// Reads a body of at most limit bytes whole, on the network thread, each
// read bounded by ioTimeout. Its buffer, and the connection's, grow with
// what has arrived rather than with what the client declared, so a client
// that announces 64 KiB and sends a byte a minute holds a few bytes. A body
// longer than limit ends the read; the stream then refuses it with 413.
asio::awaitable<BufferedRead> readBuffered(Conn& c, Parser& p, bool expect, size_t limit) {
  const auto timeout = c.shard.engine.opts.ioTimeout;
  if (expect) {
    static const std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!(co_await writeAll(c, asio::buffer(k100.data(), k100.size())))) co_return BufferedRead{};
  }
  std::string data;
  size_t got = 0;
  bool over = false;
  while (!p.is_done()) {
    if (got == data.size()) {
      if (data.size() >= limit) {  // more body than the limit leaves room for
        over = true;
        break;
      }
      data.resize(std::min(limit, std::max<size_t>(1024, 2 * data.size())));
    }
    // Room in the connection buffer for about what has come so far.
    size_t room = std::clamp<size_t>(got, 1024, 16 * 1024);
    if (c.buffer.capacity() - c.buffer.size() < room) c.buffer.reserve(c.buffer.size() + room);
    p.get().body().data = data.data() + got;
    p.get().body().size = data.size() - got;
    c.stream.expires_after(timeout);
    auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buffer, p, kTupleAwait);
    got = data.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec == bhttp::error::body_limit) {
      over = true;
      break;
    }
    if (malformedBody(ec)) co_return BufferedRead{nullptr, ec};
    if (ec && ec != bhttp::error::need_buffer) co_return BufferedRead{};
  }
  c.stream.expires_never();
  data.resize(got);
  co_return BufferedRead{std::make_unique<BufferedBody>(std::move(data), over), {}};
}

// Skips what is left of a small unread body; false when that fails.
asio::awaitable<bool> drainBody(Conn& c, Parser& p) {
  std::span<char> scratch = discardBuffer();
  size_t total = 0;
  c.stream.expires_after(kDrainTime);
  while (!p.is_done()) {
    p.get().body().data = scratch.data();
    p.get().body().size = scratch.size();
    auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buffer, p, kTupleAwait);
    total += scratch.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    if (total > kDrainLimit) co_return false;
  }
  c.stream.expires_never();
  co_return true;
}

// Closes after the peer has had a moment to read the answer: closing with
// unread input would reset the connection and could destroy the response.
asio::awaitable<void> lingeringClose(Conn& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::span<char> scratch = discardBuffer();
  size_t total = 0;
  c.stream.expires_after(kLingerTime);
  while (total < kDrainLimit) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch.data(), scratch.size()), kTupleAwait);
    if (ec) break;
    total += n;
  }
}

struct Outcome {
  bool keepAlive = false;
  bool linger = false;  // close after letting the peer read the answer
};

// Room the connection buffer keeps free for the next read of a header.
constexpr size_t kHeaderRead = 1024;

// The shared header budget was spent before this header was in.
const beast::error_code kHeaderBudgetSpent = asio::error::no_buffer_space;

// Reads the request header into the parser. The connection buffer grows as
// the bytes arrive (doubling, up to the header limit); what it holds past
// kHeaderAllowance is drawn from the engine's shared budget, and a header
// that would need more than the budget has left fails with
// kHeaderBudgetSpent. Once the header is parsed a buffer past the allowance
// shrinks to what followed the header, and gives its share back.
asio::awaitable<beast::error_code> readHeader(Conn& c, Parser& p) {
  Engine::Impl& e = c.shard.engine;
  const size_t most = e.opts.maxHeaderBytes + kHeaderRead;
  beast::error_code ec;
  while (true) {
    if (c.buffer.size() > 0) {
      size_t used = p.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec != bhttp::error::need_more) break;
      ec = {};
    }
    if (c.buffer.capacity() - c.buffer.size() < kHeaderRead) {
      size_t grown = std::min(most, std::max(2 * c.buffer.capacity(), c.buffer.size() + kHeaderRead));
      if (grown <= c.buffer.size()) {  // the parser's own limit stops it first
        ec = bhttp::error::header_limit;
        break;
      }
      grown = std::max(grown, 2 * c.buffer.size());  // what the buffer will allocate
      if (!e.ChargeHeader(c, grown)) {
        ec = kHeaderBudgetSpent;
        break;
      }
      c.buffer.reserve(grown);
    }
    auto [rec, n] = co_await c.stream.async_read_some(
        c.buffer.prepare(c.buffer.capacity() - c.buffer.size()), kTupleAwait);
    c.buffer.commit(n);
    if (rec == asio::error::eof) {
      if (p.got_some()) p.put_eof(ec);
      else ec = bhttp::error::end_of_stream;
      if (!ec) ec = bhttp::error::partial_message;
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  // A connection whose header failed is closed: nothing it sent is kept.
  if (ec) c.buffer.consume(c.buffer.size());
  // An ordinary header's buffer is kept for the next request.
  if (c.buffer.capacity() > kHeaderAllowance) c.buffer.shrink_to_fit();
  e.ChargeHeader(c, c.buffer.capacity());
  co_return ec;
}

// Serves one request whose first bytes are in the buffer.
asio::awaitable<Outcome> serveRequest(Conn& c, bool first) {
  Engine::Impl& e = c.shard.engine;
  SocketBody* body = nullptr;
  if (!first) c.stream.expires_after(e.opts.headerTimeout);
  Parser p;
  p.header_limit(static_cast<std::uint32_t>(e.opts.maxHeaderBytes));
  p.body_limit(boost::none);
  auto ec = co_await readHeader(c, p);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await writeRefusal(c, 431, "request header fields too large");
      co_return Outcome{false, true};
    }
    if (ec == kHeaderBudgetSpent) {
      e.refusedHeaders.fetch_add(1, std::memory_order_relaxed);
      co_await writeRefusal(c, 503, "too many large request headers at once; try again later");
      co_return Outcome{false, true};
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await writeRefusal(c, 400, "malformed request: " + ec.message());
      co_return Outcome{false, true};
    }
    co_return Outcome{};
  }
  c.stream.expires_never();

  Request req;
  Response res;
  if (const char* why = buildRequest(p, c, req)) {
    co_await writeRefusal(c, 400, why);
    co_return Outcome{false, true};
  }
  if (!transferCodingKnown(p)) {
    // Where the body ends cannot be told: reading on would take the body
    // for the next request.
    co_await writeRefusal(c, 400, "unsupported transfer coding");
    co_return Outcome{false, true};
  }
  // A request without a body (most of them) needs no limit looked up.
  const int64_t limit = p.is_done() ? 0 : e.app.bodyLimit ? e.app.bodyLimit(req) : kBufferedBody;
  if (!p.is_done()) p.body_limit(static_cast<std::uint64_t>(std::max<int64_t>(limit, 0)));
  bool http11 = p.get().version() >= 11;
  bool expect = http11 && EqualFold(p.get()[bhttp::field::expect], "100-continue");
  bool continued = false;
  // Whoever sends a body is admitted (or refused) before a byte of it is
  // read: a write without credentials costs no more than its header.
  Admission admission = Admission::kReadBody;
  if (!p.is_done() && e.app.admit) {
    auto admit = [&e, &req, &res] {
      try {
        return e.app.admit(req, res);
      } catch (...) {
        res.Header().Set("Cache-Control", "no-store");
        res.Text(500, "application/json", "{\"error\":\"internal error\"}\n");
        return Admission::kAnswered;
      }
    };
    if (e.app.admitsInline && e.app.admitsInline(req)) admission = admit();
    else admission = co_await Offload(*e.pool, admit);
  }
  if (!p.is_done() && admission == Admission::kReadBody) {
    if (limit <= kBufferedBody && req.contentLength <= limit) {
      auto got = co_await readBuffered(c, p, expect, static_cast<size_t>(limit));
      if (got.malformed) {
        co_await writeRefusal(c, 400, "malformed request: " + got.malformed.message());
        co_return Outcome{false, true};
      }
      if (!got.body) co_return Outcome{};
      continued = true;
      req.SetBody(std::move(got.body));
    } else {
      auto b = std::make_unique<SocketBody>(c, p, expect);
      body = b.get();
      req.SetBody(std::move(b));
    }
  }

  auto run = [&e, &req, &res] {
    try {
      e.app.handle(req, res);
    } catch (...) {
      if (!res.Committed()) {
        res.Header().Set("Cache-Control", "no-store");
        res.Text(500, "application/json", "{\"error\":\"internal error\"}\n");
      }
    }
    return 0;
  };
  if (admission == Admission::kAnswered) {
    // The answer is in place; the body stays unread.
  } else if (e.app.handleInline && e.app.handleInline(req, res)) {
    // Answered on this thread.
  } else {
    co_await Offload(body ? *e.streamPool : *e.pool, run);
  }

  bool keepAlive = p.keep_alive() && !res.CloseRequested() && !e.stopping;
  // The client waits for "100 Continue" before it sends the body, or sends
  // it anyway after a while: the connection can no longer be trusted.
  if (!p.is_done() && expect && !continued && !(body && body->Continued())) keepAlive = false;
  int64_t sent = 0;
  bool ok = co_await writeResponse(c, req, res, keepAlive, http11, sent);
  res.Finish(req, sent);
  if (!ok) co_return Outcome{false, !p.is_done()};
  if (!p.is_done() && !(co_await drainBody(c, p))) co_return Outcome{false, true};
  co_return Outcome{true, false};
}

asio::awaitable<void> serve(Conn& c) {
  Engine::Impl& e = c.shard.engine;
  bool first = true;
  c.stream.expires_after(e.opts.headerTimeout);
  while (!e.stopping) {
    c.idle = true;
    if (c.buffer.size() == 0) {
      if (!first) c.stream.expires_after(e.opts.idleTimeout);
      // The wait below holds kHeaderRead bytes anyway: a buffer of that
      // size is kept rather than freed and allocated again per request.
      if (c.buffer.capacity() > kHeaderRead) {
        c.buffer.shrink_to_fit();
        e.ChargeHeader(c, c.buffer.capacity());
      }
      auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(1024), kTupleAwait);
      if (ec) co_return;
      c.buffer.commit(n);
    }
    c.idle = false;
    Outcome o = co_await serveRequest(c, first);
    first = false;
    if (o.linger) co_await lingeringClose(c);
    if (!o.keepAlive) co_return;
  }
}

}  // namespace

asio::awaitable<void> RefuseConnection(Shard& s, tcp::socket sock) {
  ++s.refusing;
  Conn c(s, std::move(sock));
  try {
    co_await writeRefusal(c, 503, "too many open connections; try again later");
    co_await lingeringClose(c);
  } catch (...) {
    // Nothing more to tell this client.
  }
  c.Drop();
  --s.refusing;
}

asio::awaitable<void> ServeConnection(std::unique_ptr<Conn> conn) {
  Conn& c = *conn;
  Engine::Impl& e = c.shard.engine;
  e.Opened(c);
  try {
    co_await serve(c);
  } catch (const std::exception& ex) {
    e.Debug("connection failed", ex.what());
  } catch (...) {
    e.Debug("connection failed", "unknown fault");
  }
  c.Drop();
  e.Closed(c);
}

}  // namespace dovrane::server::http
