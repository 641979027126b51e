/*
 * Sends HTTP/1.1 requests through pooled libcurl handles and hands back the response as a stream
 * the caller pulls from. start takes a Handle from the pool, Transfer::Start sets up the easy
 * handle and adds it to its multi handle, and AwaitHeaders drives curl until the final status line
 * and its blank line arrive. After that, Read drives curl again only when its buffer is empty:
 * onWrite appends body bytes to buf_ and pauses curl once about 1 MiB is unread, and drive resumes
 * curl after the reader drains it. Uploads flow the other way, through onRead from one of the
 * three UploadBody kinds. Close returns the handle pair to the pool, and Perform reads a whole
 * body with a size cap on top of the same path.
 */
#include "storage/s3/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/fs.h"
#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

using Clock = std::chrono::steady_clock;
// The check runs before a chunk is appended, so unread bytes can go past this by up to one
// callback's chunk.
constexpr size_t kPauseAt = 1 << 20;  // buffered download bytes before curl is paused

// ---- bodies ----

class Memory : public UploadBody {
 public:
  explicit Memory(std::string d) : data_(std::move(d)) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  // Once everything is consumed, k is 0, which curl takes as the end of the upload; the string is
  // kept, so Rewind can always succeed.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - static_cast<size_t>(consumed));
    std::memcpy(buf, data_.data() + consumed, k);
    consumed += static_cast<int64_t>(k);
    return k;
  }
  bool Rewind() override {
    consumed = 0;
    return true;
  }

 private:
  std::string data_;
};

class File : public UploadBody {
 public:
  File(int fd, int64_t off, int64_t size) : fd_(fd), off_(off), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> Read(char* buf, size_t n) override {
    // Clamps the read to the declared remainder, e.g. size_=10 with consumed=7 reads at most 3. A
    // zero from pread before size_ is reached is an error, so a file shorter than declared never
    // ends the upload early.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - consumed));
    if (n == 0) return size_t{0};
    while (true) {
      ssize_t got = ::pread(fd_, buf, n, off_ + consumed);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(SysError("read", "upload body", errno));
      if (got == 0) return Failf("upload body ended after {} of {} bytes", consumed, size_);
      consumed += got;
      return static_cast<size_t>(got);
    }
  }
  bool Rewind() override {
    consumed = 0;
    return true;
  }

 private:
  int fd_;
  int64_t off_, size_;
};

// Reads exactly size_ bytes from a stream that cannot be re-read, so Rewind succeeds only when
// nothing was consumed yet.
class Stream : public UploadBody {
 public:
  Stream(ReadStream& s, int64_t size) : s_(s), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - consumed));
    if (n == 0) return size_t{0};
    DOVRANE_ASSIGN(size_t got, s_.Read(buf, n));
    if (got == 0) return Failf("upload body ended after {} of {} bytes", consumed, size_);
    consumed += static_cast<int64_t>(got);
    if (consumed == size_) {
      // Refuse a stream longer than declared before its last bytes leave,
      // so that the server never stores a truncated object as complete.
      char probe;
      // The probe byte is taken from the caller's stream and dropped; this only matters when the
      // stream was too long, and the upload fails then anyway.
      DOVRANE_ASSIGN(size_t more, s_.Read(&probe, 1));
      if (more > 0) return Failf("upload body is longer than the declared {} bytes", size_);
    }
    return got;
  }
  bool Rewind() override { return consumed == 0; }

 private:
  ReadStream& s_;
  int64_t size_;
};

// ---- handles ----

void globalInit() {
  // curl_global_init must run once, before any handle exists, so Take calls this lazily before
  // creating a pair.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle driven through its own multi handle; the multi handle keeps
// the connection cache, so pooling the pair reuses connections.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Keeps idle handle pairs, last in first out, up to 32; a pair given back beyond that is
// destroyed, and its destructor cleans up both curl handles.
class Pool {
 public:
  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    globalInit();
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    // Returning here destroys h, which frees whichever of the two handles was created.
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < 32) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: handles may outlive static teardown order
  return *p;
}

bool headerIs(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// ---- the transfer ----

class Transfer : public Response {
 public:
  explicit Transfer(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
  ~Transfer() override { Close(); }

  // whole: req.timeout bounds the entire exchange, not only the headers.
  dovrane::Status Start(const Request& req, bool whole);
  // Drives curl until the response headers are in (or the transfer ended).
  dovrane::Status AwaitHeaders(std::chrono::milliseconds timeout);

  long Status() const override { return status_; }
  std::string Header(std::string_view name) const override {
    for (auto& [k, v] : headers_)
      if (headerIs(k, name)) return v;
    return "";
  }
  const Headers& AllHeaders() const { return headers_; }

  Result<size_t> Read(char* out, size_t n) override;
  void Close() override;

 private:
  static size_t onHeader(char* p, size_t size, size_t n, void* self);
  static size_t onWrite(char* p, size_t size, size_t n, void* self);
  static size_t onRead(char* p, size_t size, size_t n, void* self);
  // Runs curl until pred() holds or the transfer is done.
  dovrane::Status drive(const std::function<bool()>& pred, Clock::time_point deadline);
  dovrane::Status finished();
  Error transportError() const;

  std::unique_ptr<Handle> h_;
  // added_ records whether the easy handle joined the multi handle, so Close removes it only then.
  bool added_ = false;
  curl_slist* hdrList_ = nullptr;
  UploadBody* body_ = nullptr;
  Memory empty_{""};
  // An UploadBody failure is kept here, because curl only sees an aborted read.
  std::optional<Error> bodyErr_;
  long status_ = 0;
  bool headersDone_ = false;
  Headers headers_;
  // Downloaded bytes not yet read sit in buf_ from bufPos_ to the end.
  std::string buf_;
  size_t bufPos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds idle_{60000};
  Clock::time_point lastProgress_;
};

// curl calls this once per header line, CRLF included. A status line clears the headers, so after
// "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK" only the 200's headers remain. The blank
// line that ends the 100 block leaves headersDone_ false.
size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(p, size * n);
  t->lastProgress_ = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 100 Continue or the final answer.
    t->headers_.clear();
    auto f = Fields(line);
    t->status_ = f.size() >= 2 ? std::atol(f[1].c_str()) : 0;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200) t->headersDone_ = true;
  } else {
    size_t c = line.find(':');
    if (c != line.npos)
      t->headers_.emplace_back(std::string(TrimSpace(line.substr(0, c))),
                               std::string(TrimSpace(line.substr(c + 1))));
  }
  return size * n;
}

// While paused, curl keeps the refused chunk and delivers it again after CURLPAUSE_CONT, so no
// bytes are lost. A fully read buffer is reset before appending, so it does not keep growing.
size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastProgress_ = Clock::now();
  if (t->buf_.size() - t->bufPos_ >= kPauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->bufPos_ > 0 && t->bufPos_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufPos_ = 0;
  }
  t->buf_.append(p, size * n);
  return size * n;
}

// On a body error curl ends the transfer with a failure, and transportError then reports bodyErr_
// in place of curl's abort code.
size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastProgress_ = Clock::now();
  auto got = t->body_->Read(p, size * n);
  if (!got) {
    t->bodyErr_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

dovrane::Status Transfer::Start(const Request& req, bool whole) {
  CURL* e = h_->easy;
  // A pooled handle still holds the options of its last request; resetting clears them.
  // Connections live in the multi handle and are kept.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Stops curl from using signals for its timeouts, as a multi-threaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "dovrane");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.noProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // For Open, whole is false, so req.timeout bounds only the wait for headers through AwaitHeaders
  // and not the body.
  if (whole && req.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  idle_ = req.idleTimeout;

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    body_ = req.body ? req.body : &empty_;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_->Size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
  } else if (req.method == "POST") {
    body_ = req.body ? req.body : &empty_;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->Size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  for (auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    hdrList_ = curl_slist_append(hdrList_, line.c_str());
  }
  // curl adds "Expect: 100-continue" on its own for large bodies; we decide.
  hdrList_ = curl_slist_append(hdrList_, req.expectContinue ? "Expect: 100-continue" : "Expect:");
  // Servers answer with Content-Type when we send none; POST forms set their own.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrList_);
  if (curl_multi_add_handle(h_->multi, e) != CURLM_OK) return Failf("http: cannot start transfer");
  added_ = true;
  lastProgress_ = Clock::now();
  return Ok();
}

// Connect and resolve failures carry kNotSent, so a caller can tell that the request never reached
// the server.
Error Transfer::transportError() const {
  if (bodyErr_) return *bodyErr_;
  std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  Error e(detail);
  switch (result_) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return e.With(kNotSent).With(kTransport);
    default:
      return e.With(kTransport);
  }
}

dovrane::Status Transfer::finished() {
  if (result_ == CURLE_OK) return Ok();
  return Fail(transportError());
}

// Returns Ok even when it stops on a timeout; it sets result_ and done_ instead, and callers
// report that through finished or transportError.
dovrane::Status Transfer::drive(const std::function<bool()>& pred, Clock::time_point deadline) {
  lastProgress_ = Clock::now();
  while (!done_ && !pred()) {
    // The reader emptied the buffer, so curl is resumed; continue checks pred again before
    // curl_multi_perform runs.
    if (paused_ && bufPos_ == buf_.size()) {
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
      continue;
    }
    int running = 0;
    if (curl_multi_perform(h_->multi, &running) != CURLM_OK) return Failf("http: transfer failed");
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (done_ || pred()) break;
    // Leaves the loop so the reader can drain the buffer; curl stays paused until then.
    if (paused_ && bufPos_ < buf_.size()) break;  // the reader has bytes to take
    auto now = Clock::now();
    if (now >= deadline) {
      result_ = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errbuf_, sizeof errbuf_, "no response within the time limit");
      done_ = true;
      break;
    }
    // With idle_ at 60000 ms the message reads "no data moved for 60 seconds"; every callback
    // resets lastProgress_.
    if (now - lastProgress_ > idle_) {
      result_ = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errbuf_, sizeof errbuf_, "no data moved for %lld seconds",
                    static_cast<long long>(idle_.count() / 1000));
      done_ = true;
      break;
    }
    // Polls for at most 200 ms, so the deadline and idle checks run often; the +1 keeps a
    // sub-millisecond remainder, e.g. 0.4 ms, from becoming a zero-wait busy loop.
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
    curl_multi_poll(h_->multi, nullptr, 0,
                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1,
                    nullptr);
  }
  return Ok();
}

dovrane::Status Transfer::AwaitHeaders(std::chrono::milliseconds timeout) {
  // A zero timeout means no deadline.
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  DOVRANE_TRY(drive([this] { return headersDone_; }, deadline));
  if (!headersDone_) {
    if (result_ != CURLE_OK) return Fail(transportError());
    if (status_ >= 200) return Ok();  // a HEAD or an empty answer that ended cleanly
    return Failf("http: the connection closed without an answer");
  }
  return Ok();
}

// Serves buffered bytes first. At the end it returns 0 only if curl finished cleanly, so a
// download that broke off fails rather than looking complete. Its wait has no deadline, but the
// idle limit still applies.
Result<size_t> Transfer::Read(char* out, size_t n) {
  if (!h_) return Failf("read: response already closed");
  while (true) {
    if (bufPos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - bufPos_);
      std::memcpy(out, buf_.data() + bufPos_, k);
      bufPos_ += k;
      return k;
    }
    if (done_) {
      DOVRANE_TRY(finished());
      return size_t{0};
    }
    DOVRANE_TRY(drive([this] { return bufPos_ < buf_.size(); }, Clock::time_point::max()));
  }
}

void Transfer::Close() {
  // A second Close, or Close after the handle went back to the pool, does nothing; Read then
  // fails.
  if (!h_) return;
  if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
  // Clears the header option before the list is freed, so the pooled handle never points at freed
  // memory.
  curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
  if (hdrList_) curl_slist_free_all(hdrList_);
  hdrList_ = nullptr;
  pool().Give(std::move(h_));
}

}  // namespace

std::unique_ptr<UploadBody> MemoryBody(std::string data) {
  return std::make_unique<Memory>(std::move(data));
}
std::unique_ptr<UploadBody> FileBody(int fd, int64_t offset, int64_t size) {
  return std::make_unique<File>(fd, offset, size);
}
std::unique_ptr<UploadBody> StreamBody(ReadStream& stream, int64_t size) {
  return std::make_unique<Stream>(stream, size);
}

namespace {
// If Start or AwaitHeaders fails, destroying t returns the handle to the pool through Close.
Result<std::unique_ptr<Transfer>> start(const Request& req, bool whole) {
  auto h = pool().Take();
  if (!h) return Failf("http: cannot create a curl handle");
  auto t = std::make_unique<Transfer>(std::move(h));
  DOVRANE_TRY(t->Start(req, whole));
  DOVRANE_TRY(t->AwaitHeaders(req.timeout));
  return t;
}
}  // namespace

Result<std::unique_ptr<Response>> Open(const Request& req) {
  DOVRANE_ASSIGN(auto t, start(req, false));
  return std::unique_ptr<Response>(std::move(t));
}

std::string Reply::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (headerIs(k, name)) return v;
  return "";
}

// whole is true here, so req.timeout bounds the body as well. The size check comes before each
// append: with maxBody 1048576 and 1040000 bytes held, a 16384-byte chunk fails the call.
Result<Reply> Perform(const Request& req, size_t maxBody) {
  DOVRANE_ASSIGN(auto t, start(req, true));
  Reply r;
  r.status = t->Status();
  r.headers = t->AllHeaders();
  char buf[16384];
  while (true) {
    DOVRANE_ASSIGN(size_t n, t->Read(buf, sizeof buf));
    if (n == 0) break;
    if (r.body.size() + n > maxBody) return Failf("http: answer larger than {} bytes", maxBody);
    r.body.append(buf, n);
  }
  return r;
}

}  // namespace dovrane::storage::s3
