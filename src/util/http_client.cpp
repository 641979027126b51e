/*
 * Runs one HTTP exchange per call on a fresh curl handle. HttpDo converts the request's timeout
 * and deadline into a single millisecond limit, sets the options, and lets the onBody and onHeader
 * callbacks fill a shared Exchange while curl_easy_perform runs. Afterwards it maps curl's result
 * into a Go-style error naming the method and quoted URL, or returns the collected response with
 * its status code.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "util/quote.h"
#include "util/strings.h"

namespace dovrane {
namespace {

// libcurl's global initialisation must happen once per process before handles are created;
// call_once makes concurrent first calls safe.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as Go's client names the operation in its errors.
std::string opName(std::string_view method) {
  std::string op = ToLower(method);
  // Upper-cases the first letter by ASCII arithmetic: "POST" becomes "post" and then "Post".
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// State shared by the body and header callbacks through their user pointer for the duration of one
// transfer.
struct Exchange {
  HttpResponse resp;
  size_t maxBody = 0;
  bool overCap = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Counts the bytes already held plus this chunk: with maxBody 10, 8 bytes held and a 4-byte
  // chunk give 12 > 10, so the transfer stops.
  if (ex->maxBody > 0 && ex->resp.body.size() + len > ex->maxBody) {
    ex->overCap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  ex->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A status line starts a new response (redirects, 100 Continue): only the
  // last response's headers are kept.
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends a header block, are skipped.
  if (colon == std::string_view::npos) return len;
  ex->resp.headers.push_back({std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1)))});
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The effective limit in milliseconds (0: none) and whether it came from the
// caller's deadline.
std::pair<long, bool> limitMillis(const HttpRequest& req) {
  using namespace std::chrono;
  // Rounds the timeout up to whole milliseconds, so a sub-millisecond timeout still gives at least
  // 1 ms rather than 0, which would mean no limit.
  long ms = req.timeout.count() > 0 ? static_cast<long>(ceil<milliseconds>(req.timeout).count()) : 0;
  if (!req.deadline) return {ms, false};
  auto left = ceil<milliseconds>(*req.deadline - steady_clock::now()).count();
  // The deadline wins when there is no timeout or when it is sooner: a 30 s timeout with 5 s left
  // gives {5000, true}. A deadline already past clamps to 0, still marked as from the deadline.
  if (ms == 0 || left <= ms) return {static_cast<long>(std::max<int64_t>(left, 0)), true};
  return {ms, false};
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

Result<HttpResponse> HttpDo(const HttpRequest& req) {
  globalInit();
  auto fail = [&](std::string_view reason) {
    return Failf("{} {}: {}", opName(req.method), Quote(req.url), reason);
  };
  auto [limit, fromDeadline] = limitMillis(req);
  // Fails before any network work, because a limit of 0 passed to curl would mean no limit at all.
  if (fromDeadline && limit <= 0) return fail("context deadline exceeded");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create a curl handle");
  CURL* h = curl.get();
  Exchange ex;
  ex.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which is needed when handles are used from many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Restricts the first request and every redirect to http and https, so a redirect cannot switch
  // to another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // Lets curl refuse early when the server announces a larger size; onBody still enforces the cap
  // on what actually arrives.
  if (req.maxBody > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // curl reads the body from req's own buffer during the transfer without copying it, so it
    // stays valid because req outlives curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& hd : req.headers) {
    std::string line = hd.name + ": " + hd.value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail("cannot build the request headers");
    // curl_slist_append returns the same head once the list exists, so the old pointer is released
    // first; reset alone would free the list that next still points to. On failure the old list
    // stays owned and is freed.
    headers.release();
    headers.reset(next);
  }
  // curl would otherwise send "Expect: 100-continue" for larger bodies.
  if (req.body) {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next) {
      headers.release();
      headers.reset(next);
    }
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  // Checked before the generic case because aborting in onBody surfaces as CURLE_WRITE_ERROR,
  // which would otherwise read as a transport failure.
  if (ex.overCap || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("response body exceeds {} bytes", req.maxBody));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The wording depends on which limit applied, so deadline expiry always reads "context
    // deadline exceeded".
    if (fromDeadline) return fail("context deadline exceeded");
    return fail(fmt::format("request timed out after {}", FormatDuration(req.timeout)));
  }
  if (rc != CURLE_OK) {
    // Prefers curl's detailed error buffer and falls back to the generic text for the code when
    // the buffer is empty.
    std::string detail = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(rc);
    return fail(detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

Result<HttpResponse> HttpGet(const std::string& url, std::optional<Deadline> deadline,
                             Duration timeout, size_t maxBody) {
  HttpRequest req;
  req.url = url;
  req.deadline = deadline;
  req.timeout = timeout;
  req.maxBody = maxBody;
  return HttpDo(req);
}

}  // namespace dovrane
