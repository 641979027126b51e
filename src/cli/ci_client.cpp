/*
 * Builds the CI commands' HTTP client from the job's variables and carries out its requests. It
 * also loads the signing key, signs bytes and hashes files. newCIClient reads the base URL and the
 * credential, and request() stamps each request with the bearer header and the overall timeout.
 * get() and doRequest() open requests through client::Open and read answers with readCapped, so an
 * oversized answer is cut off rather than held whole. doRequest turns a status of 300 or more into
 * an error that carries the trimmed body, and parses JSON only when asked.
 */
#include "cli/ci_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "protocol/request.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/json_read.h"
#include "util/strings.h"

namespace dovrane::cli::ci {
namespace {

// Reads at most cap bytes of the answer; what lies beyond is left unread.
Result<std::string> readCapped(client::Response& r, size_t cap) {
  std::string body;
  char buf[65536];
  while (body.size() < cap) {
    // Each read asks for no more than the buffer and the remaining allowance. For a 1 MiB cap,
    // that is at most sixteen full 64 KiB reads, then the loop stops.
    DOVRANE_ASSIGN(size_t n, r.Read(buf, std::min(sizeof buf, cap - body.size())));
    if (n == 0) break;
    body.append(buf, n);
  }
  return body;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string PathSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes in the unreserved set pass through unchanged, and every other byte becomes a percent
    // escape. For example, "a/b" becomes "a%2Fb", so the slash cannot split the segment.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      HexEncodeUpperTo(out, s.substr(i, 1));
    }
  }
  return out;
}

Result<CIClient> newCIClient(const Getenv& env) {
  CIClient c;
  c.base = env("DOVRANE_URL");
  while (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
  if (c.base.empty()) return Failf("DOVRANE_URL is not set");
  // The ID token is preferred. source records which variable supplied the credential, so the
  // line-break error names the right one.
  const char* source = "DOVRANE_ID_TOKEN";
  c.auth = env(source);
  if (c.auth.empty()) {
    source = "DOVRANE_TOKEN";
    c.auth = env(source);
  }
  if (c.auth.empty()) return Failf("neither DOVRANE_ID_TOKEN nor DOVRANE_TOKEN is set");
  // The credential goes into a request header, where a line break would end
  // the header and start another of the sender's choosing.
  if (hasLineBreak(c.auth)) return Failf("{} holds a line break, which a request header cannot carry", source);
  return c;
}

client::Request CIClient::request(std::string_view method, const std::string& path) const {
  client::Request req;
  req.method = std::string(method);
  req.url = base + path;
  req.headers.emplace_back("Authorization", "Bearer " + auth);
  req.timeout = timeout;
  // Only the overall limit applies: the service may think for a long time
  // after a large upload before it answers.
  req.idleTimeout = Duration::zero();
  return req;
}

Result<std::string> CIClient::get(const std::string& path) const {
  DOVRANE_ASSIGN(auto res, client::Open(request("GET", path)));
  // Only 200 counts as success here; any other status, even another 2xx, fails.
  if (res->StatusCode() != 200) return Failf("GET {}: {}", path, StatusLine(res->StatusCode()));
  auto body = readCapped(*res, kGetCap);
  if (!body) return Fail(body.error().Wrap(fmt::format("GET {}", path)));
  return body;
}

Result<nlohmann::json> CIClient::doRequest(std::string_view method, const std::string& path,
                                           std::string_view contentType, client::Body* body,
                                           bool wantJSON) const {
  client::Request req = request(method, path);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  req.body = body;
  // A large upload waits for the service's go-ahead, so that a refusal
  // (no right to publish, an unknown app) comes before any file is sent.
  req.expectContinue = body != nullptr && body->Size() > 0;
  DOVRANE_ASSIGN(auto res, client::Open(req));
  // A broken answer is judged by its status; its body is only for the message.
  std::string text = readCapped(*res, kDoCap).value_or(std::string());
  int status = res->StatusCode();
  if (status >= 300)
    return Failf("{} {}: {}: {}", method, path, StatusLine(status), TrimSpace(text));
  // Without wantJSON, a successful answer returns null JSON and its body is not used.
  if (!wantJSON) return nlohmann::json();
  if (TrimSpace(text).empty())
    return Failf("{} {}: {} with an empty body where JSON was expected", method, path, StatusLine(status));
  auto doc = ParseJson(text);
  // A document that is too deep is reported as such, without the content-type hint that other
  // parse failures get.
  if (!doc && doc.error().Is(kJsonTooDeep))
    return Fail(doc.error().Wrap(fmt::format("{} {}: the answer", method, path)));
  if (!doc) {
    auto type = res->Header("Content-Type");
    return Fail(doc.error().Wrap(fmt::format("{} {}: the answer ({}) is not JSON", method, path,
                                             type ? *type : std::string("no content type"))));
  }
  return doc;
}

Result<signing::SecretKey> signingKey(const Getenv& env) {
  std::string text = env("DOVRANE_SIGNING_KEY");
  if (text.empty()) return Failf("DOVRANE_SIGNING_KEY is not set");
  // An unset password variable arrives as "" and is passed on to decryption unchanged.
  if (signing::IsEncryptedSecretKey(text))
    return signing::DecryptSecretKey(text, env("DOVRANE_SIGNING_KEY_PASSWORD"));
  // Unencrypted key text is trimmed, so a trailing newline in the variable does not upset parsing.
  return signing::ParseSecretKey(TrimSpace(text));
}

std::string signPrehashed(std::string_view bytes, const signing::SecretKey& key, Time now) {
  return signing::Sign(key, bytes, now);
}

Result<std::pair<std::string, int64_t>> fileSHA256(const std::string& path) {
  DOVRANE_ASSIGN(FilePtr f, OpenRead(path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Failf("sha256: cannot start a digest");
  // Reads in 1 MiB chunks and counts the bytes, so the returned length needs no separate stat.
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  while (true) {
    DOVRANE_ASSIGN(size_t n, f->Read(buf.data(), buf.size()));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
    total += static_cast<int64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  (void)f->Close();
  // Hex-encodes len digest bytes, which is 32 for SHA-256 and so 64 hex characters.
  return std::make_pair(HexEncode(std::string_view(reinterpret_cast<char*>(digest), len)), total);
}

}  // namespace dovrane::cli::ci
