/*
 * Implements a loopback OpenID Connect issuer. A single accept thread answers one request per
 * connection with the discovery document, the key set, a 404 or a forced status, counting each
 * path under mu_. Keys are EVP_PKEY objects in a process-wide pool guarded by poolMu and never
 * freed, so each name maps to one key shared by every issuer; an issuer's keys_ only records which
 * names it publishes and with what alg. Sign() builds compact JWS tokens with OpenSSL, turning
 * ECDSA signatures into the raw r||s form JWS uses.
 */
#include "support/oidc_issuer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "util/encoding.h"

namespace dovrane::testing {
namespace {

struct Key {
  std::string type;  // "RSA", "P-256", "P-384"
  EVP_PKEY* pkey = nullptr;
};

// Keys live for the whole test process: made once, shared by all issuers.
std::mutex poolMu;
// Allocated once and never deleted, so the map and its keys are not destroyed at exit.
std::map<std::string, Key>& pool() {
  static auto* p = new std::map<std::string, Key>;
  return *p;
}

// A known name returns its existing key whatever type is passed; references stay valid because
// std::map nodes never move.
const Key& poolKey(const std::string& name, const std::string& type) {
  std::lock_guard lk(poolMu);
  auto it = pool().find(name);
  if (it != pool().end()) return it->second;
  EVP_PKEY* k = nullptr;
  // An unrecognised type leaves k null, which throws below.
  if (type == "RSA") k = EVP_RSA_gen(2048);
  else if (type == "P-256") k = EVP_EC_gen("P-256");
  else if (type == "P-384") k = EVP_EC_gen("P-384");
  if (!k) throw std::runtime_error("cannot make test key " + name + " of type " + type);
  return pool().emplace(name, Key{type, k}).first->second;
}

// The three built-in names are made on first use; any other name must have been added through
// AddKey, or this throws.
const Key& namedKey(const std::string& name) {
  if (name == "rsa-1") return poolKey(name, "RSA");
  if (name == "ec-256") return poolKey(name, "P-256");
  if (name == "ec-384") return poolKey(name, "P-384");
  std::lock_guard lk(poolMu);
  auto it = pool().find(name);
  if (it == pool().end()) throw std::runtime_error("no test key " + name);
  return it->second;
}

// Writes the number as big-endian bytes; pad left-fills with zeros, so a P-256 coordinate whose
// top byte is zero still gives the 32 bytes a JWK needs, while RSA n and e use their minimal
// length.
std::string bnParam(EVP_PKEY* k, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("key parameter");
  int len = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  return out;
}

nlohmann::json jwkOf(const std::string& kid, const Key& k) {
  nlohmann::json j = {{"kid", kid}, {"use", "sig"}};
  if (k.type == "RSA") {
    j["kty"] = "RSA";
    j["n"] = Base64URLEncode(bnParam(k.pkey, OSSL_PKEY_PARAM_RSA_N));
    j["e"] = Base64URLEncode(bnParam(k.pkey, OSSL_PKEY_PARAM_RSA_E));
  } else {
    int size = k.type == "P-256" ? 32 : 48;
    j["kty"] = "EC";
    j["crv"] = k.type;
    j["x"] = Base64URLEncode(bnParam(k.pkey, OSSL_PKEY_PARAM_EC_PUB_X, size));
    j["y"] = Base64URLEncode(bnParam(k.pkey, OSSL_PKEY_PARAM_EC_PUB_Y, size));
  }
  return j;
}

const EVP_MD* digestFor(const std::string& alg) {
  // The digest comes from the digits after the two-letter family: RS384, PS384 and ES384 all map
  // to SHA-384.
  std::string bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  throw std::runtime_error("unsupported test algorithm " + alg);
}

// OpenSSL yields DER; for P-256 the result is 64 bytes, r then s, each left-padded to 32.
std::string derToRaw(const std::string& der, int coord) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) throw std::runtime_error("bad ECDSA signature");
  std::string out(static_cast<size_t>(2 * coord), '\0');
  auto u = reinterpret_cast<unsigned char*>(out.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), u, coord);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), u + coord, coord);
  ECDSA_SIG_free(sig);
  return out;
}

std::string signWith(const Key& k, const std::string& alg, std::string_view input) {
  // unique_ptr frees the context on every path, including the throws; pctx belongs to ctx and is
  // not freed separately.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, digestFor(alg), nullptr, k.pkey) != 1)
    throw std::runtime_error("sign init");
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // Salt as long as the digest: 32 bytes for PS256.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  // The null-buffer call only reports a maximum length; after signing, len holds the actual
  // length, which for DER ECDSA can be shorter.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1) throw std::runtime_error("sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1)
    throw std::runtime_error("sign");
  sig.resize(len);
  // Width follows the key type, not alg, so ES384 with a P-256 key still gives 64 bytes.
  if (alg.starts_with("ES")) return derToRaw(sig, k.type == "P-256" ? 32 : 48);
  return sig;
}

// The classic key-confusion forgery: HMAC keyed with the RSA public key's PEM.
std::string hmacWithPublicKey(const Key& k, std::string_view input) {
  // The whole PEM text of the public key, header lines and newlines included, is the HMAC-SHA256
  // secret.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k.pkey);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), data, static_cast<int>(n), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macLen);
  BIO_free(bio);
  return std::string(reinterpret_cast<char*>(mac), macLen);
}

std::string defaultKey(const std::string& alg) {
  if (alg == "ES256") return "ec-256";
  if (alg == "ES384") return "ec-384";
  // RS*, PS* and any other alg fall back to the RSA key.
  return "rsa-1";
}

std::string statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

OidcIssuer::OidcIssuer() {
  keys_ = {{"rsa-1", {}}, {"ec-256", {}}, {"ec-384", {}}};
  // Makes the built-in keys now rather than during a request or a Sign call.
  for (const auto& [name, published] : keys_) namedKey(name);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  documentIssuer_ = url_;
  thread_ = std::thread([this] { serve(); });
}

OidcIssuer::~OidcIssuer() {
  stopping_ = true;
  // stopping_ is set before the shutdown makes the blocked accept fail, so serve() returns instead
  // of looping.
  shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  close(listenFd_);
}

void OidcIssuer::serve() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Connections are served one at a time, so the 5 s receive timeout bounds how long a silent
    // client holds up the rest.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    close(fd);
  }
}

void OidcIssuer::handle(int fd) {
  std::string req;
  char buf[4096];
  // Only the head is read, capped near 64 KiB; a closed or timed-out connection gets no answer.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto sp1 = req.find(' ');
  auto sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // The path includes any query, so "/jwks?x=1" is counted apart and gets 404.
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);

  int status = 200;
  std::string body;
  {
    std::lock_guard lk(mu_);
    // Counted before the answer is chosen, so forced-status and 404 requests count too.
    ++requests_[path];
    ++total_;
    if (status_ != 0) {
      status = status_;
    } else if (path == kDiscoveryPath) {
      // Advertises only RS256 and ES256 whatever keys are published; jwks_uri uses url_ even when
      // the issuer is overridden.
      body = nlohmann::json{{"issuer", documentIssuer_},
                            {"jwks_uri", url_ + kKeysPath},
                            {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}}
                 .dump();
    } else if (path == kKeysPath) {
      body = keySetLocked();
    } else {
      status = 404;
    }
  }
  std::string resp = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < resp.size()) {
    ssize_t n = send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string OidcIssuer::keySetLocked() const {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [name, p] : keys_) {
    // Unpublished keys are left out, so tokens they sign carry a kid the set lacks.
    if (!p.publish) continue;
    nlohmann::json jwk = jwkOf(name, namedKey(name));
    if (!p.alg.empty()) jwk["alg"] = p.alg;
    keys.push_back(std::move(jwk));
  }
  return nlohmann::json{{"keys", keys}}.dump();
}

std::string OidcIssuer::KeySetJSON() const {
  std::lock_guard lk(mu_);
  return keySetLocked();
}

std::string OidcIssuer::Sign(const nlohmann::json& claims, const SignOptions& opts) const {
  std::string keyName = opts.key.empty() ? defaultKey(opts.alg) : opts.key;
  nlohmann::json header = {{"alg", opts.alg}, {"typ", "JWT"}};
  // An explicit kid can name a key other than the one that signed.
  std::string kid = opts.kid.value_or(keyName);
  if (!kid.empty()) header["kid"] = kid;
  // Applied last, so it can overwrite alg, typ or kid without changing which algorithm signs.
  for (auto it = opts.extraHeader.begin(); it != opts.extraHeader.end(); ++it) header[it.key()] = it.value();
  std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  std::string sig;
  // With "none" the token ends in a bare dot; HS256 uses the chosen key's public PEM as secret.
  if (opts.alg == "none") sig = "";
  else if (opts.alg == "HS256") sig = hmacWithPublicKey(namedKey(keyName), input);
  else sig = signWith(namedKey(keyName), opts.alg, input);
  return input + "." + Base64URLEncode(sig);
}

nlohmann::json OidcIssuer::JobClaims(const std::string& audience, Time now) const {
  // Whole Unix seconds: made at t=1000, the token expires at 1300.
  int64_t t = UnixSeconds(now);
  return {
      {"iss", url_},          {"aud", audience},
      {"iat", t},             {"nbf", t},
      {"exp", t + 300},       {"sub", "project_path:group/app:ref_type:tag:ref:v1.2.3"},
      {"namespace_id", "7"},  {"namespace_path", "group"},
      {"project_id", "42"},   {"project_path", "group/app"},
      {"user_id", "9"},       {"user_login", "alice"},
      {"user_email", "alice@example.com"},
      {"pipeline_id", "1001"}, {"pipeline_source", "push"},
      {"job_id", "5005"},     {"ref", "v1.2.3"},
      {"ref_type", "tag"},    {"ref_path", "refs/tags/v1.2.3"},
      {"ref_protected", "true"}, {"sha", "0123456789abcdef0123456789abcdef01234567"},
      {"environment", "stable"}, {"environment_protected", "true"},
      {"deployment_tier", "production"},
  };
}

void OidcIssuer::AddKey(const std::string& name, const std::string& type, bool publish,
                        const std::string& alg) {
  // poolKey runs before mu_ is taken, so poolMu is only ever acquired inside mu_ (in
  // keySetLocked), never the reverse.
  poolKey(name, type);
  std::lock_guard lk(mu_);
  // Replaces an earlier entry's publish flag and alg, but not its pooled key.
  keys_[name] = {publish, alg};
}

int OidcIssuer::Requests() const {
  std::lock_guard lk(mu_);
  return total_;
}

int OidcIssuer::Requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = requests_.find(std::string(path));
  return it == requests_.end() ? 0 : it->second;
}

void OidcIssuer::SetDocumentIssuer(std::string issuer) {
  std::lock_guard lk(mu_);
  documentIssuer_ = std::move(issuer);
}

void OidcIssuer::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

}  // namespace dovrane::testing
