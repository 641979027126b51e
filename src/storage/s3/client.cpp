/*
 * Turns each S3 operation into a Signature V4 request, sends it with retries, and reads failed
 * answers into errors. Make splits the endpoint into scheme, authority and base path once. Each
 * public operation builds an Op and hands it to run. On every attempt run calls sign, which uses
 * Locate and asks the credential provider for keys, then opens the request and either keeps the
 * 2xx stream or drains it. Failed answers go through ServiceError, whose sentinel kinds let
 * HeadObject, HeadBucket and callers tell a missing key or a refusal from other failures. run
 * changes no member; it only asks the provider to drop cached keys on an expired token.
 */
#include "storage/s3/client.h"

#include <charconv>
#include <thread>

#include "storage/s3/xml.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// These caps apply only when the Op has no timeout of its own, and they bound the wait for a
// HEAD's or GET's response headers.
constexpr milliseconds kHeadTimeout{30000};
constexpr milliseconds kGetHeadersTimeout{60000};
// Allows up to three tries per operation, with pauses of 100 ms before the second and 400 ms
// before the third (see run).
constexpr int kAttempts = 3;
// A page of 1000 keys of 1 KiB each, with their sizes, times and ETags.
constexpr size_t kListPageCap = 8 << 20;

// Any status not listed gets "", and ServiceError then trims the space this leaves after "HTTP
// 418".
std::string_view reason(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The code S3 would have put in a body that a HEAD answer cannot carry.
std::string codeForStatus(long status) {
  // Statuses with no entry give "", so ServiceError falls back to the "HTTP n reason" form.
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 501: return "NotImplemented";
    default: return "";
  }
}

// A bounded, printable excerpt of a body that is not S3's XML.
std::string excerpt(std::string_view body) {
  // Trims first so that leading blank lines do not use up the 200 bytes; a 300-byte body yields
  // its first 200 bytes quoted, followed by "...".
  std::string_view b = TrimSpace(body);
  bool cut = b.size() > 200;
  std::string out = Quote(b.substr(0, 200));
  if (cut) out += "...";
  return out;
}

// A listed code makes an answer retryable whatever its status, so a 400 carrying RequestTimeout is
// retried.
bool retryableStatus(long status, const std::string& code) {
  return status == 500 || status == 502 || status == 503 || status == 504 || code == "SlowDown" ||
         code == "InternalError" || code == "RequestTimeout";
}

}  // namespace

// Builds the text in three parts. The first is S3's code and message when the body is an XML error
// document, or else the status with its reason and a body excerpt. Then come the status and
// request id. Last, the sentinel kinds are attached for callers to test with Is.
Error ServiceError(std::string_view op, std::string_view what, long status, const Headers& headers,
                   std::string_view body) {
  // Header names are matched without regard to case and the first match wins; a missing header
  // gives "".
  auto header = [&](std::string_view name) {
    for (auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return std::string();
  };
  std::string code, message, requestId = header("x-amz-request-id");
  auto xml = ErrorDocument(body);
  if (xml) {
    code = xml->FindText("Code").value_or("");
    message = xml->FindText("Message").value_or("");
    // The header's request id is preferred; the body's is used only when the header was absent.
    if (requestId.empty()) requestId = xml->FindText("RequestId").value_or("");
  } else if (TrimSpace(body).empty()) {
    code = codeForStatus(status);
  }
  std::string region = header("x-amz-bucket-region");
  if (region.empty() && xml) region = xml->FindText("Region").value_or("");
  // A wrong region shows up as a 301 or as AuthorizationHeaderMalformed. When the answer also
  // names the bucket's region, the message tells the operator which setting to change.
  if ((status == 301 || code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed") &&
      !region.empty()) {
    message += (message.empty() ? "" : " ");
    message += fmt::format("(the bucket is in region {}: set s3.region to it)", Quote(region));
  } else if (message.empty() && status == 403) {
    message = "access denied: check the credentials and the bucket's policy";
  } else if (message.empty() && status == 404 && op == "HeadBucket") {
    message = "the bucket does not exist";
  }

  std::string text = fmt::format("s3 {} {}: ", op, Quote(what));
  // With a code the text reads like `s3 GetObject "k": NoSuchKey: ...`. Without one, for example a
  // 502 carrying an HTML page, it reads `s3 GetObject "k": HTTP 502 Bad Gateway: "<html>..."`.
  if (!code.empty()) {
    text += code;
    if (!message.empty()) text += ": " + message;
  } else {
    text += fmt::format("HTTP {} {}", status, reason(status));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!TrimSpace(body).empty()) text += ": " + excerpt(body);
  }
  // The status is always appended, so both forms end like "(HTTP 404, request id X)".
  text += fmt::format(" (HTTP {}", status);
  if (!requestId.empty()) text += ", request id " + requestId;
  text += ")";

  // The kinds are independent of each other. A 403 gets kForbidden whatever its code, and
  // HeadBucket relies on that.
  Error e(text);
  if (code == "NoSuchKey" || code == "NotFound") e = e.With(kNoSuchKey);
  if (status == 412) e = e.With(kPreconditionFailed);
  // A 409 counts as a conditional conflict only with one of these two codes; a 409 with any other
  // code stays a plain error.
  if (status == 409 && (code == "ConditionalRequestConflict" || code == "Conflict"))
    e = e.With(kConditionalConflict);
  if (status == 501 || code == "NotImplemented") e = e.With(kNotImplemented);
  if (status == 403) e = e.With(kForbidden);
  return e;
}

Result<std::unique_ptr<Client>> Client::Make(ClientConfig cfg) {
  if (cfg.region.empty()) cfg.region = "us-east-1";
  if (!cfg.clock) cfg.clock = SystemNow;
  if (!cfg.credentials) return Failf("s3: no credential provider");
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  std::string ep = c->cfg_.endpoint;
  if (ep.empty()) {
    c->scheme_ = "https";
    c->authority_ = "s3." + c->cfg_.region + ".amazonaws.com";
    c->cfg_.pathStyle = false;  // only an explicit endpoint may ask for path style
    return c;
  }
  size_t s = ep.find("://");
  if (s == ep.npos) {
    c->scheme_ = "https";
  } else {
    c->scheme_ = ToLower(ep.substr(0, s));
    ep = ep.substr(s + 3);
  }
  if (c->scheme_ != "http" && c->scheme_ != "https")
    return Failf("s3.endpoint {}: the scheme must be http or https", Quote(c->cfg_.endpoint));
  size_t slash = ep.find('/');
  c->authority_ = ep.substr(0, slash);
  if (slash != ep.npos) c->basePath_ = ep.substr(slash);
  while (!c->basePath_.empty() && c->basePath_.back() == '/') c->basePath_.pop_back();
  // The authority becomes both the URL's host part and the signed Host header, so user info,
  // spaces and query or fragment characters are refused there.
  if (c->authority_.empty() || c->authority_.find_first_of(" @?#\\") != std::string::npos ||
      c->basePath_.find_first_of(" ?#") != std::string::npos)
    return Failf("s3.endpoint {}: not a valid endpoint URL", Quote(c->cfg_.endpoint));
  return c;
}

// With bucket "b", key "k" and authority "h", path style gives host "h" and path "/b/k", while
// virtual-host style gives host "b.h" and path "/k". An empty key gives "/b" and "/" respectively.
Result<Target> Client::Locate(const std::string& bucket, const std::string& key) const {
  if (bucket.empty()) return Failf("s3: no bucket");
  Target t;
  std::string objectPath = key.empty() ? "" : "/" + UriEncode(key, true);
  if (cfg_.pathStyle) {
    t.host = authority_;
    t.path = basePath_ + "/" + UriEncode(bucket, false) + objectPath;
  } else {
    t.host = bucket + "." + authority_;
    t.path = basePath_ + (objectPath.empty() ? "/" : objectPath);
  }
  t.url = scheme_ + "://" + t.host + t.path;
  return t;
}

// Called once per attempt, so each retry gets a fresh x-amz-date and, after Invalidate, fresh
// keys. budget bounds how long the credential provider may take.
Result<client::Request> Client::sign(const Op& op, milliseconds budget) {
  DOVRANE_ASSIGN(Target t, Locate(op.bucket, op.key));
  DOVRANE_ASSIGN(Credentials creds, cfg_.credentials->Get(budget));
  Time now = cfg_.clock();
  SignInput in;
  in.method = op.method;
  in.canonicalUri = t.path;
  in.canonicalQuery = op.query;
  // An empty hash marks a request without a body, which is signed with the hash of the empty
  // payload.
  in.payloadHash = op.payloadHash.empty() ? std::string(kEmptySha256) : op.payloadHash;
  in.when = now;
  in.region = cfg_.region;
  in.headers = {{"host", t.host}, {"x-amz-date", AmzDate(now)}, {"x-amz-content-sha256", in.payloadHash}};
  if (!creds.sessionToken.empty()) in.headers.emplace_back("x-amz-security-token", creds.sessionToken);
  // Extra headers are lowercased to match the canonical form, and they are both signed and sent.
  for (auto& [k, v] : op.extra) in.headers.emplace_back(ToLower(k), v);
  client::Request req;
  req.method = op.method;
  req.url = op.query.empty() ? t.url : t.url + "?" + op.query;
  req.headers = in.headers;
  // Authorization is added after the copy, so it is sent but is not among the signed headers.
  req.headers.emplace_back("Authorization", Authorization(in, creds));
  req.body = op.body;
  req.expectContinue = op.expectContinue;
  return req;
}

// Tries up to kAttempts times within op.timeout, where zero means no deadline. Each try re-signs,
// rewinds the body and opens the request. A 2xx answer returns at once; other answers and
// transport errors are retried only when op.retryable allows it and the error kind qualifies.
Result<Client::Answer> Client::run(const Op& op) {
  auto deadline = op.timeout.count() > 0 ? SteadyClock::now() + op.timeout : SteadyClock::time_point::max();
  const std::string what = op.key.empty() ? op.bucket : op.key;
  // Only these methods are retried after a transport failure, since the request may already have
  // reached S3 before the connection broke.
  bool idempotent = op.method == "GET" || op.method == "HEAD" || op.method == "DELETE";
  // An expired token earns at most one credential refresh, and that retry still counts as an
  // attempt.
  bool refreshed = false;
  std::optional<Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // A pause that would end past the deadline ends the loop, and the last error is returned.
      auto pause = milliseconds(100 << (2 * (attempt - 1)));
      if (SteadyClock::now() + pause >= deadline) break;
      std::this_thread::sleep_for(pause);
    }
    // A retried upload sends its body again, when it can.
    if (op.body && !op.body->Rewind()) {
      // The earlier failure explains more than the rewind does, so it is the one reported.
      if (last) return Fail(*last);
      return Failf("s3 {} {}: the upload body was already read and cannot be sent again", op.name,
                   Quote(what));
    }
    // Without a deadline the credential fetch gets 30 s; with one, it gets whatever time remains.
    auto left = deadline == SteadyClock::time_point::max()
                    ? milliseconds(30000)
                    : std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds(0)) break;
    auto req = sign(op, left);
    if (!req) return Fail(req.error().Wrap(fmt::format("s3 {} {}", op.name, Quote(what))));
    // The limits bound the wait for the answer's headers: a large object's
    // body may take as long as it takes, as long as bytes keep moving.
    if (op.timeout.count() > 0) {
      req->headerTimeout = deadline - SteadyClock::now();
      if (req->headerTimeout <= Duration::zero()) break;
      // The connect limit is clamped so that it never outlasts the time left for the headers.
      req->connectTimeout = std::min(req->connectTimeout, req->headerTimeout);
    } else if (op.method == "GET") {
      req->headerTimeout = kGetHeadersTimeout;
    } else if (op.method == "HEAD") {
      req->headerTimeout = kHeadTimeout;
    }
    req->context = fmt::format("s3 {} {}", op.name, Quote(what));
    auto resp = client::Open(*req);
    if (!resp) {
      Error e = resp.error();
      // A failing body is the caller's error, never worth a retry.
      bool again = op.retryable && (e.Is(client::kNotSent) || (idempotent && e.Is(client::kTransport)));
      last = e;
      if (!again) return Fail(e);
      continue;
    }
    int status = (*resp)->StatusCode();
    if (status >= 200 && status < 300) {
      Answer a;
      a.status = status;
      a.headers = (*resp)->AllHeaders();
      if (op.stream) {
        // The caller now owns the open response and must read and close it.
        a.stream = std::move(*resp);
      } else {
        // Drain so that the connection can serve the next request.
        char sink[4096];
        while (true) {
          auto n = (*resp)->Read(sink, sizeof sink);
          if (!n || *n == 0) break;
        }
      }
      return a;
    }
    std::string body;
    char buf[4096];
    // At most 64 KiB of an error body is kept; ServiceError quotes only 200 bytes of a body that
    // is not XML.
    while (body.size() < 64 * 1024) {
      auto n = (*resp)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    Headers headers;
    // Only these two headers are copied, because they are the only ones ServiceError reads.
    for (const char* h : {"x-amz-request-id", "x-amz-bucket-region"}) {
      std::string v = (*resp)->Header(h).value_or("");
      if (!v.empty()) headers.emplace_back(h, v);
    }
    (*resp)->Close();
    Error e = ServiceError(op.name, what, status, headers, body);
    auto xml = ErrorDocument(body);
    std::string code = xml ? xml->FindText("Code").value_or("") : "";
    last = e;
    // The code is read again from the raw body because ServiceError returns only text and kinds.
    if ((code == "ExpiredToken" || code == "TokenRefreshRequired") && !refreshed) {
      cfg_.credentials->Invalidate();
      refreshed = true;
      continue;
    }
    // Server errors are retried for every operation, uploads included, as
    // the AWS SDKs do: an upload sends the same bytes again, and a
    // conditional one that meets its own earlier attempt is told by its
    // upload mark (S3Store).
    bool again = op.retryable && retryableStatus(status, code);
    // Any other failure, including 4xx answers such as 404 or 412, returns at once.
    if (!again) return Fail(e);
  }
  // The loop also ends here when the attempts run out or the deadline leaves no time; with no
  // attempt made at all, a timeout is reported.
  if (last) return Fail(*last);
  return Failf("s3 {} {}: no answer within the time limit", op.name, Quote(what));
}

// The HEAD and the follow-up listing share one deadline.
Status Client::HeadBucket(const std::string& bucket, milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  Op op("HeadBucket", "HEAD", bucket, "");
  op.timeout = timeout;
  auto head = run(op);
  if (head) return Ok();
  if (!head.error().Is(kForbidden)) return Fail(head.error());
  // A refused HEAD has no body to say why; an empty listing, which needs the
  // same permission, carries S3's code (SignatureDoesNotMatch,
  // InvalidAccessKeyId, ExpiredToken, RequestTimeTooSkewed, AccessDenied).
  auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
  if (left <= milliseconds(0)) return Fail(head.error());
  // Named HeadBucket so that its error text names the operation the caller asked for.
  Op list("HeadBucket", "GET", bucket, "");
  list.query = "list-type=2&max-keys=0";
  list.timeout = left;
  auto why = run(list);
  // The listing's error replaces the HEAD's only when it is a 403 carrying S3's own code. A ":
  // Forbidden" in the text means the code came from codeForStatus and says no more than the HEAD
  // did. A listing that succeeds still leaves the HEAD's error.
  if (!why && why.error().Is(kForbidden) && why.error().message().find(": Forbidden") == std::string::npos)
    return Fail(why.error());
  return Fail(head.error());
}

Result<std::optional<ObjectInfo>> Client::HeadObject(const std::string& bucket, const std::string& key,
                                                     std::string* uploadMark) {
  Op op("HeadObject", "HEAD", bucket, key);
  auto a = run(op);
  if (!a) {
    if (a.error().Is(kNoSuchKey)) return std::nullopt;
    return Fail(a.error());
  }
  auto header = [&](std::string_view name) {
    for (auto& [k, v] : a->headers)
      if (EqualFold(k, name)) return v;
    return std::string();
  };
  ObjectInfo info;
  info.key = key;
  std::string length = header("content-length");
  // Content-Length must be all digits and not negative: "12a" or a missing header fails instead of
  // giving a wrong size.
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), info.size);
  if (ec != std::errc() || end != length.data() + length.size() || info.size < 0)
    return Failf("s3 HeadObject {}: the answer has no valid Content-Length ({})", Quote(key), Quote(length));
  info.modified = ParseHTTPDate(header("last-modified"));
  info.etag = header("etag");
  if (uploadMark) *uploadMark = header(kUploadMarkHeader);
  return info;
}

// The response streams the body and the caller reads and closes it; a missing key fails with
// kNoSuchKey from run.
Result<std::unique_ptr<client::Response>> Client::GetObject(const std::string& bucket, const std::string& key,
                                                    const std::string& range) {
  Op op("GetObject", "GET", bucket, key);
  if (!range.empty()) op.extra.emplace_back("range", range);
  op.stream = true;
  DOVRANE_ASSIGN(Answer a, run(op));
  return std::move(a.stream);
}

Status Client::PutObject(const std::string& bucket, const std::string& key, const PutOptions& o,
                         client::Body& body) {
  Op op("PutObject", "PUT", bucket, key);
  op.extra.emplace_back("content-type", o.contentType);
  // This header makes S3 refuse when the key exists; the refusal arrives as 412
  // (kPreconditionFailed) or 409 (kConditionalConflict).
  if (o.ifNoneMatch) op.extra.emplace_back("if-none-match", "*");
  if (!o.uploadMark.empty()) op.extra.emplace_back(kUploadMarkHeader, o.uploadMark);
  // With no hash given, the body is sent unsigned, so it can stream without being hashed first.
  op.payloadHash = o.payloadHash.empty() ? std::string(kUnsignedPayload) : o.payloadHash;
  // Only the pointer is held, for the length of run, so the caller keeps ownership of the body.
  op.body = &body;
  op.expectContinue = o.expectContinue;
  DOVRANE_TRY(run(op));
  return Ok();
}

Status Client::CreateBucket(const std::string& bucket) {
  Op op("CreateBucket", "PUT", bucket, "");
  std::string xml;
  // The body names the region except for us-east-1, where it stays empty.
  if (cfg_.region != "us-east-1")
    xml = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<LocationConstraint>" + cfg_.region + "</LocationConstraint></CreateBucketConfiguration>";
  auto body = client::MemoryBody(xml);
  op.body = body.get();
  // The hash covers the exact bytes sent, so this body is signed, unlike a PutObject without a
  // hash.
  op.payloadHash = Sha256Hex(xml);
  DOVRANE_TRY(run(op));
  return Ok();
}

}  // namespace dovrane::storage::s3

namespace dovrane::storage::s3 {

Result<ListPage> Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                       const std::string& token, int maxKeys) {
  Op op("ListObjectsV2", "GET", bucket, "");
  // Canonical form: names in byte order, values encoded.
  std::string query;
  // continuation-token sorts before list-type, and prefix sorts after max-keys, so appending in
  // this order keeps the query canonical.
  if (!token.empty()) query += "continuation-token=" + UriEncode(token, false) + "&";
  query += "list-type=2&max-keys=" + std::to_string(maxKeys);
  if (!prefix.empty()) query += "&prefix=" + UriEncode(prefix, false);
  op.query = query;
  op.stream = true;
  DOVRANE_ASSIGN(Answer a, run(op));
  const std::string context = fmt::format("s3 ListObjectsV2 {}", Quote(bucket));
  // The whole page is read into memory, capped at kListPageCap.
  auto body = ReadAll(*a.stream, kListPageCap, "listing page");
  // Closed before the read result is checked, so the connection is released on both paths.
  a.stream->Close();
  if (!body) return Fail(body.error().Wrap(context));
  auto page = ParseListPage(*body);
  if (!page) return Fail(page.error().Wrap(context));
  return page;
}

// Children other than Contents are skipped. An entry without a key, or with a size such as "" or
// "-1", fails the whole page rather than listing a wrong object.
Result<ListPage> ParseListPage(std::string_view doc) {
  DOVRANE_ASSIGN(XmlElement root, ParseXml(doc));
  if (root.name != "ListBucketResult")
    return Failf("the answer is not a listing (its root element is {})", Quote(root.name));
  ListPage page;
  for (const XmlElement& entry : root.children) {
    if (entry.name != "Contents") continue;
    ObjectInfo info;
    auto key = entry.ChildText("Key");
    if (!key || key->empty()) return Failf("a listed object has no key");
    info.key = std::move(*key);
    std::string size = entry.ChildText("Size").value_or("");
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), info.size);
    if (ec != std::errc() || end != size.data() + size.size() || info.size < 0)
      return Failf("object {} is listed with size {}", Quote(info.key), Quote(size));
    // A LastModified that does not parse leaves modified at its default instead of failing.
    if (auto t = ParseRFC3339(entry.ChildText("LastModified").value_or(""))) info.modified = *t;
    info.etag = entry.ChildText("ETag").value_or("");
    page.objects.push_back(std::move(info));
  }
  // Anything but the exact text "true" counts as the last page.
  page.truncated = root.ChildText("IsTruncated").value_or("false") == "true";
  page.nextToken = root.ChildText("NextContinuationToken").value_or("");
  return page;
}

// DELETE counts as idempotent in run, so transport failures are retried.
Status Client::DeleteObject(const std::string& bucket, const std::string& key) {
  Op op("DeleteObject", "DELETE", bucket, key);
  DOVRANE_TRY(run(op));
  return Ok();
}

}  // namespace dovrane::storage::s3
