// One transfer is one curl easy handle driven through its own multi handle,
// so that the reader pulls the response body at its own pace (curl is paused
// when about 1 MiB waits unread) and every time limit is checked here, where
// each can be named in its error. The multi handle holds the connection
// cache: pooling the pair keeps connections for the next request.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "client/http.h"
#include "util/quote.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace dovrane::client {
namespace {

using Steady = std::chrono::steady_clock;
// When this many unread bytes are buffered, the next write callback pauses curl rather than take
// more.
constexpr size_t kPauseAt = 1 << 20;  // buffered download bytes before curl is paused
constexpr long kMaxRedirects = 10;
// Idle handles beyond this count are dropped on return, closing their connections.
constexpr size_t kIdleHandles = 32;

// "GET" -> "Get", as Go's client names the operation in its errors.
std::string opName(std::string_view method) {
  // Lowercases the method, then raises the first byte by the ASCII offset: "DELETE" becomes
  // "delete", then "Delete".
  std::string op = ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// These are the redirect statuses; onHeader uses them to tell a redirect curl will follow from a
// final answer.
bool followedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first new handle in the process triggers curl_global_init. call_once keeps concurrent first
// requests from racing on it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Pairs an easy handle with its own multi handle, which holds that pair's connection cache.
// Destruction cleans up the easy handle before the multi handle.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

class Pool {
 public:
  // Reuses the most recently returned pair, with its cached connections. The lock is released
  // before a new pair is built, so curl initialisation blocks no other thread. If either init
  // fails, the partly built Handle is destroyed and null is returned.
  std::unique_ptr<Handle> Take() {
    {
      MutexLock g(mu_);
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
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }
  // When the pool is full, the handle is not kept; its destruction closes the pair and its
  // connections.
  void Give(std::unique_ptr<Handle> h) {
    MutexLock g(mu_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: handles may outlive static teardown order
  return *p;
}

// Returns the first match by ASCII case-insensitive name, so of repeated headers only the earliest
// value is seen.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

// Whole seconds read "no data moved for 60 seconds"; any other length, such as 1500 ms, goes
// through FormatDuration.
std::string idleText(Duration idle) {
  using namespace std::chrono;
  if (idle >= seconds(1) && idle % seconds(1) == Duration::zero())
    return fmt::format("no data moved for {} seconds", duration_cast<seconds>(idle).count());
  return fmt::format("no data moved for {}", FormatDuration(idle));
}

// Owns a pooled handle for its whole life and gives it back in Close. Start sets the options;
// AwaitHeaders drives until the final headers; Read hands out buf_ and drives curl for more when
// it runs dry. The curl callbacks run inside curl_multi_perform, called from drive on the reader's
// thread.
class Transfer : public Response {
 public:
  Transfer(std::unique_ptr<Handle> h, std::string context)
      : h_(std::move(h)), context_(std::move(context)) {}
  // Closing on destruction returns the handle to the pool even when the caller never calls Close.
  ~Transfer() override { Close(); }

  dovrane::Status Start(const Request& req, size_t maxBody);
  // Drives curl until the response headers are in (or the transfer ended).
  dovrane::Status AwaitHeaders();
  const std::string& Context() const { return context_; }

  int StatusCode() const override { return status_; }
  std::optional<std::string> Header(std::string_view name) const override {
    return findHeader(headers_, name);
  }
  const Headers& AllHeaders() const override { return headers_; }
  Result<size_t> Read(char* out, size_t n) override;
  void Close() override;

 private:
  static size_t onHeader(char* p, size_t size, size_t n, void* self);
  static size_t onWrite(char* p, size_t size, size_t n, void* self);
  static size_t onRead(char* p, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  void setMethod(const Request& req);
  // Runs curl until pred() holds, the transfer ends, or a limit is reached.
  void drive(const std::function<bool()>& pred);
  void stop(std::string reason);
  // The reason the transfer failed, with its kinds, without the context.
  Error failure() const;

  std::unique_ptr<Handle> h_;
  std::string context_;
  // Set once the easy handle is in the multi handle, so Close removes it only then.
  bool added_ = false;
  curl_slist* hdrList_ = nullptr;
  // Points at the request's body or at empty_. It is used by the read and seek callbacks.
  Body* body_ = nullptr;
  // Sent when a method that needs a body has none, so onRead never sees a null body_.
  std::unique_ptr<Body> empty_ = MemoryBody("");
  // The body's own read error. failure() prefers it to curl's abort code.
  std::optional<Error> bodyErr_;
  size_t maxBody_ = 0;

  int status_ = 0;
  bool follow_ = false;
  // Set by a Location header after the latest status line. A redirect status without one is
  // treated as the final answer.
  bool sawLocation_ = false;
  // Set by the blank line that ends the final answer's headers. From then on the header limit no
  // longer applies.
  bool headersDone_ = false;
  Headers headers_;

  // Response bytes received but not yet read. bufPos_ is the read offset into them.
  std::string buf_;
  size_t bufPos_ = 0;
  // Set when onWrite paused curl; drive resumes curl once the reader has drained buf_.
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<std::string> ownReason_;  // a limit of ours ended the transfer
  // curl writes its detailed message here; failure() uses it when it is not empty.
  char errbuf_[CURL_ERROR_SIZE] = {0};

  Steady::time_point end_ = Steady::time_point::max();  // the whole exchange
  // The message for end_, from the timeout or the deadline, whichever ends sooner.
  std::string endText_;
  Steady::time_point headerEnd_ = Steady::time_point::max();
  // Zero disables the inactivity check.
  Duration idle_{0};
  // Refreshed by every callback and at each drive start, then compared with idle_.
  Steady::time_point lastProgress_;
};

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // Each call carries one header line, including its line ending.
  std::string_view line(p, size * n);
  t->lastProgress_ = Steady::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 100 Continue, a redirect being
    // followed, or the final answer. Only the last one's headers are kept.
    t->headers_.clear();
    t->sawLocation_ = false;
    auto f = Fields(line);
    // "HTTP/1.1 301 Moved" gives 301; a status line with no second field gives 0.
    t->status_ = f.size() >= 2 ? std::atoi(f[1].c_str()) : 0;
  } else if (line == "\r\n" || line == "\n") {
    bool followed = t->follow_ && followedStatus(t->status_) && t->sawLocation_;
    // A blank line ends a header block. A 1xx block, or a 302 with Location while following is on,
    // leaves headersDone_ false, since more headers follow. Only the block of the final answer
    // completes the headers.
    if (t->status_ >= 200 && !followed) t->headersDone_ = true;
  } else {
    // Lines without a colon are skipped. Only the first colon splits the line, so the value may
    // itself contain colons.
    size_t c = line.find(':');
    if (c != line.npos) {
      std::string name(TrimSpace(line.substr(0, c)));
      if (EqualFold(name, "location")) t->sawLocation_ = true;
      t->headers_.emplace_back(std::move(name), std::string(TrimSpace(line.substr(c + 1))));
    }
  }
  return size * n;
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastProgress_ = Steady::now();
  // Returning the pause code makes curl keep this chunk and deliver it again after resuming, so no
  // byte is lost while the reader catches up.
  if (t->buf_.size() - t->bufPos_ >= kPauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The buffer is emptied only when fully read, so unread bytes never move. After all 1000 of 1000
  // bytes are read, it is cleared before this append.
  if (t->bufPos_ > 0 && t->bufPos_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufPos_ = 0;
  }
  t->buf_.append(p, size * n);
  return size * n;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastProgress_ = Steady::now();
  // A zero count from the body tells curl the upload is complete.
  auto got = t->body_->Read(p, size * n);
  if (!got) {
    t->bodyErr_ = got.error();
    // Aborting ends the transfer with a curl error, but failure() reports the saved body error
    // instead.
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// curl rewinds the body to send it again: after a redirect that keeps the
// method, or on a fresh connection when a kept one was found closed.
int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // Only a seek to the very start is supported. Any other seek, or a body that cannot rewind,
  // makes curl give up on resending.
  if (origin != SEEK_SET || offset != 0 || !t->body_->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

void Transfer::setMethod(const Request& req) {
  CURL* e = h_->easy;
  const std::string& m = req.method;
  auto withBody = [&] {
    // A request without a body sends the empty body.
    body_ = req.body ? req.body : empty_.get();
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  };
  // HEAD asks for no response body. onHeader still completes the headers from its blank line.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "POST") {
    withBody();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // For a POST without a body, body_ is empty_, and a size of zero is declared.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->Size()));
  } else if (m == "PUT" || req.body) {
    withBody();
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_->Size()));
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    // Body-less methods other than GET and HEAD, such as DELETE, only rename the request.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// Sets the limits, resets the pooled handle and sets every option, then adds the handle to the
// multi handle. Nothing goes out until drive runs curl_multi_perform.
dovrane::Status Transfer::Start(const Request& req, size_t maxBody) {
  auto now = Steady::now();
  // end_ starts at time_point::max, so with neither a timeout nor a deadline the exchange never
  // times out as a whole.
  if (req.timeout > Duration::zero()) {
    end_ = now + req.timeout;
    endText_ = "request timed out after " + FormatDuration(req.timeout);
  }
  // The deadline wins when it comes first or at the same moment. With a 30s timeout and a deadline
  // 5s away, end_ is the deadline and the text is "context deadline exceeded".
  if (req.deadline && *req.deadline <= end_) {
    end_ = *req.deadline;
    endText_ = "context deadline exceeded";
  }
  // A limit already past fails before any curl call, with the transport kind.
  if (end_ <= now) return Fail(Error(context_ + ": " + endText_).With(kTransport));
  if (req.headerTimeout > Duration::zero()) headerEnd_ = now + req.headerTimeout;
  idle_ = req.idleTimeout;
  follow_ = req.followRedirects;
  maxBody_ = maxBody;

  CURL* e = h_->easy;
  // The reset drops every option set by this handle's previous request; its connection cache
  // stays.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals, which multithreaded programs need.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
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
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(req.connectTimeout).count()));
  if (req.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // An empty proxy string makes curl ignore proxy settings from the environment as well.
  if (req.noProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // curl then ends with CURLE_FILESIZE_EXCEEDED when the announced length is too large; Fetch also
  // counts bytes as they arrive.
  if (maxBody > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  setMethod(req);

  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    // curl_slist_append copies the text. If it fails, the list built so far stays in hdrList_ for
    // Close to free.
    curl_slist* next = curl_slist_append(hdrList_, line.c_str());
    if (!next) return Fail(Error(context_ + ": cannot build the request headers"));
    hdrList_ = next;
  }
  // curl adds "Expect: 100-continue" on its own for large bodies; the caller decides.
  curl_slist* next = curl_slist_append(hdrList_, req.expectContinue ? "Expect: 100-continue" : "Expect:");
  if (!next) return Fail(Error(context_ + ": cannot build the request headers"));
  hdrList_ = next;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrList_);
  if (curl_multi_add_handle(h_->multi, e) != CURLM_OK)
    return Fail(Error(context_ + ": http: cannot start transfer"));
  added_ = true;
  // Idle time is counted from here, not from when the handle was taken.
  lastProgress_ = Steady::now();
  return Ok();
}

// Ends the transfer by our own decision, with curl's timeout code, so callers see a failure. The
// message comes from ownReason_; multi-handle errors use this path too.
void Transfer::stop(std::string reason) {
  ownReason_ = std::move(reason);
  result_ = CURLE_OPERATION_TIMEDOUT;
  done_ = true;
}

Error Transfer::failure() const {
  // The order is the body's error, then the size cap, then our own reason, curl's error buffer,
  // and last curl's generic text for the code.
  if (bodyErr_) return *bodyErr_;
  if (result_ == CURLE_FILESIZE_EXCEEDED) return Error(fmt::format("response body exceeds {} bytes", maxBody_));
  std::string reason = ownReason_                      ? *ownReason_
                       : errbuf_[0] ? std::string(TrimSpace(errbuf_))
                                    : std::string(curl_easy_strerror(result_));
  Error e(std::move(reason));
  switch (result_) {
    // These codes mean the request never reached the server, so both kinds are attached. Every
    // other failure carries only kTransport.
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return e.With(kNotSent).With(kTransport);
    default:
      return e.With(kTransport);
  }
}

// lastProgress_ is reset on entry, so the time a reader spends between calls never counts as
// inactivity.
void Transfer::drive(const std::function<bool()>& pred) {
  lastProgress_ = Steady::now();
  while (!done_ && !pred()) {
    // Once the reader has drained every byte, curl is resumed, and the loop checks pred again
    // before performing.
    if (paused_ && bufPos_ == buf_.size()) {
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
      continue;
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h_->multi, &running); mc != CURLM_OK) {
      stop(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    // Every queued message is read. The only one of interest is CURLMSG_DONE for this single easy
    // handle.
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (done_ || pred()) break;
    // A paused curl cannot move until the reader takes its bytes, so drive returns rather than
    // wait on limits.
    if (paused_ && bufPos_ < buf_.size()) break;  // the reader has bytes to take
    auto now = Steady::now();
    // Before the headers arrive, the sooner of end_ and the header limit applies; afterwards only
    // end_ does.
    auto limit = headersDone_ ? end_ : std::min(end_, headerEnd_);
    if (now >= limit) {
      // When both limits are past, end_'s message wins.
      stop(now >= end_ ? endText_ : "no response within the time limit");
      break;
    }
    if (idle_ > Duration::zero() && now - lastProgress_ > idle_) {
      stop(idleText(idle_));
      break;
    }
    // Waits at most 200 ms so the limits are checked that often. The +1 ms stops a remainder of
    // 0.4 ms, which casts to 0, from becoming a zero-length poll.
    auto wait = std::min<Steady::duration>(limit - now, std::chrono::milliseconds(200));
    curl_multi_poll(h_->multi, nullptr, 0,
                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1,
                    nullptr);
  }
}

dovrane::Status Transfer::AwaitHeaders() {
  drive([this] { return headersDone_; });
  if (headersDone_) return Ok();
  // The transfer ended, or was stopped, before the final headers were complete.
  if (result_ != CURLE_OK) return Fail(failure().Wrap(context_));
  // A HEAD or an empty answer that ended cleanly, or an answer whose body
  // is already waiting.
  if (status_ >= 200) return Ok();
  return Fail(Error(context_ + ": http: the connection closed without an answer"));
}

Result<size_t> Transfer::Read(char* out, size_t n) {
  // After Close, the handle is back in the pool and may serve another request.
  if (!h_) return Failf("read: response already closed");
  while (true) {
    // Buffered bytes go out first, even after the transfer failed, so an error surfaces only once
    // everything that arrived has been read.
    if (bufPos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - bufPos_);
      std::memcpy(out, buf_.data() + bufPos_, k);
      bufPos_ += k;
      return k;
    }
    if (done_) {
      if (result_ != CURLE_OK) return Fail(failure());
      return size_t{0};
    }
    // drive returns when a byte is buffered, the transfer ends, or a limit stops it; the next loop
    // pass then copies or reports.
    drive([this] { return bufPos_ < buf_.size(); });
  }
}

void Transfer::Close() {
  if (!h_) return;
  // Removing an unfinished transfer closes its connection; a finished one
  // stays in the handle's cache for the next request.
  if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
  // The list is detached before it is freed, because the handle returns to the pool and would
  // otherwise keep pointing at freed memory.
  curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
  if (hdrList_) curl_slist_free_all(hdrList_);
  hdrList_ = nullptr;
  pool().Give(std::move(h_));
}

Result<std::unique_ptr<Transfer>> start(const Request& req, size_t maxBody) {
  // By default, a POST to a URL gives `Post "<url>"` as the error prefix.
  std::string context =
      req.context.empty() ? fmt::format("{} {}", opName(req.method), Quote(req.url)) : req.context;
  auto h = pool().Take();
  if (!h) return Fail(Error(context + ": cannot create a curl handle"));
  auto t = std::make_unique<Transfer>(std::move(h), std::move(context));
  // On either failure, t's destructor closes the transfer and gives the handle back to the pool.
  DOVRANE_TRY(t->Start(req, maxBody));
  DOVRANE_TRY(t->AwaitHeaders());
  return t;
}

}  // namespace

Result<std::unique_ptr<Response>> Open(const Request& req) {
  // A cap of 0 leaves a streamed response unlimited, since Start sets MAXFILESIZE only for a
  // positive cap.
  DOVRANE_ASSIGN(auto t, start(req, 0));
  return std::unique_ptr<Response>(std::move(t));
}

std::optional<std::string> Reply::Header(std::string_view name) const { return findHeader(headers, name); }

Result<Reply> Fetch(const Request& req, size_t maxBody) {
  DOVRANE_ASSIGN(auto t, start(req, maxBody));
  Reply r;
  r.status = t->StatusCode();
  r.headers = t->AllHeaders();
  char buf[16384];
  while (true) {
    auto n = t->Read(buf, sizeof buf);
    // Read errors carry only the bare reason, so the context is added here.
    if (!n) return Fail(n.error().Wrap(t->Context()));
    if (*n == 0) break;
    // The check comes before the append. With a 1 MiB cap, 10 bytes of room left and a 16 KiB
    // chunk, the call fails and nothing is added.
    if (maxBody > 0 && r.body.size() + *n > maxBody)
      return Failf("{}: response body exceeds {} bytes", t->Context(), maxBody);
    r.body.append(buf, *n);
  }
  return r;
}

Result<Reply> Get(const std::string& url, std::optional<Deadline> deadline, Duration timeout, size_t maxBody) {
  Request req;
  req.url = url;
  req.deadline = deadline;
  req.timeout = timeout;
  // Get always follows redirects and keeps the default GET method.
  req.followRedirects = true;
  return Fetch(req, maxBody);
}

}  // namespace dovrane::client
