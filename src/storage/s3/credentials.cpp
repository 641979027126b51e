/*
 * Supplies S3 signing keys, either fixed (Static) or through a default chain. The chain tries, in
 * order, the environment, a shared credentials file, web identity through STS, a container
 * endpoint and the instance metadata service. Chain::Get serves cached keys until five minutes
 * before they expire, and the first source that answers is pinned so later refreshes ask only it.
 * Each source reads settings through the injected environment lookup and bounds its HTTP calls by
 * a Context deadline built from the caller's budget. A source returns nullopt when it is not
 * configured, so the chain moves on, and an error when it is configured but fails, which stops the
 * chain.
 */
#include "storage/s3/credentials.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "client/http.h"
#include "storage/s3/xml.h"
#include "util/json_read.h"
#include "util/quote.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace dovrane::storage::s3 {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
// Keys that carry an expiry are refreshed this long before it, so that a request signed with them
// does not expire in flight.
constexpr auto kRefreshBefore = std::chrono::minutes(5);

class Static : public CredentialProvider {
 public:
  explicit Static(Credentials c) : c_(std::move(c)) {}
  // The budget is ignored and the keys carry no expiry.
  Result<Credentials> Get(milliseconds) override { return c_; }

 private:
  Credentials c_;
};

// What one fetch may use: the environment, the region, and the time left.
struct Context {
  // Held by reference, so a Context must not outlive the options it was built from.
  const EnvLookup& env;
  const std::string& region;
  SteadyClock::time_point deadline;

  // An unset variable and an empty one are treated alike.
  std::string Get(const std::string& name) const { return env(name).value_or(""); }
  // The time a request may take: its own cap, within what is left.
  milliseconds Budget(milliseconds cap) const {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    // Clamped so that a spent deadline still gives a request a 1 ms timeout rather than a zero or
    // negative one.
    if (left < milliseconds(1)) left = milliseconds(1);
    return std::min(cap, left);
  }
};

// nullopt: this source is not configured here; an error: it is, and failed.
using SourceResult = Result<std::optional<Credentials>>;

Result<std::string> readSmallFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("{} {}: cannot be read", what, Quote(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // The cap is checked after the whole file has been read into memory.
  if (s.size() > (1 << 20)) return Failf("{} {}: larger than 1 MiB", what, Quote(path));
  return s;
}

SourceResult fromEnvironment(const Context& c) {
  std::string ak = c.Get("AWS_ACCESS_KEY_ID"), sk = c.Get("AWS_SECRET_ACCESS_KEY");
  // Only both-empty means not configured. A half-set pair is an error, so it is not skipped in
  // favour of another source.
  if (ak.empty() && sk.empty()) return std::nullopt;
  if (ak.empty() || sk.empty())
    return Failf("environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together");
  // These keys carry no expiry, so Chain keeps them until Invalidate.
  return Credentials{ak, sk, c.Get("AWS_SESSION_TOKEN"), std::nullopt};
}

SourceResult fromSharedFile(const Context& c, std::vector<std::string>& notes) {
  std::string path = c.Get("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    std::string home = c.Get("HOME");
    if (home.empty()) return std::nullopt;
    path = home + "/.aws/credentials";
  }
  std::string profile = c.Get("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  // A file that cannot be opened only adds a note to the final "no credentials found" message.
  std::ifstream probe(path);
  if (!probe) {
    notes.push_back(fmt::format("no shared credentials file {}", Quote(path)));
    return std::nullopt;
  }
  DOVRANE_ASSIGN(std::string text, readSmallFile(path, "shared credentials file"));
  bool inProfile = false, found = false;
  Credentials out;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A section header switches inProfile on or off. A repeated section for the same profile adds
    // to it, and later values win.
    if (line.front() == '[' && line.back() == ']') {
      inProfile = TrimSpace(line.substr(1, line.size() - 2)) == profile;
      found = found || inProfile;
      continue;
    }
    if (!inProfile) continue;
    size_t eq = line.find('=');
    if (eq == line.npos) continue;
    // Keys are compared without regard to case, and the value is everything after the first "=":
    // "a=b=c" gives "b=c".
    std::string key = ToLower(TrimSpace(line.substr(0, eq)));
    std::string value(TrimSpace(line.substr(eq + 1)));
    if (key == "aws_access_key_id") out.accessKey = value;
    else if (key == "aws_secret_access_key") out.secretKey = value;
    else if (key == "aws_session_token") out.sessionToken = value;
  }
  if (!found) {
    notes.push_back(fmt::format("no profile {} in {}", Quote(profile), Quote(path)));
    return std::nullopt;
  }
  // A profile with neither key counts as not configured; a profile with only one of them is an
  // error.
  if (out.accessKey.empty() && out.secretKey.empty()) {
    notes.push_back(fmt::format("profile {} in {} has no keys", Quote(profile), Quote(path)));
    return std::nullopt;
  }
  if (out.accessKey.empty() || out.secretKey.empty())
    return Failf("shared credentials file {}: profile {} needs both aws_access_key_id and "
                 "aws_secret_access_key",
                 Quote(path), Quote(profile));
  return out;
}

std::string formEncode(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Both names and values are encoded, so a token holding "&" or "=" cannot break the form.
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

Result<Time> parseExpiry(const std::string& text, std::string_view who) {
  auto t = ParseRFC3339(text);
  if (!t) return Failf("{}: expiration {} is not a time", who, Quote(text));
  return *t;
}

SourceResult fromWebIdentity(const Context& c) {
  std::string tokenFile = c.Get("AWS_WEB_IDENTITY_TOKEN_FILE"), role = c.Get("AWS_ROLE_ARN");
  if (tokenFile.empty() && role.empty()) return std::nullopt;
  if (tokenFile.empty() || role.empty())
    return Failf("web identity: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN must be set together");
  // The token file is rotated by the platform: read it at every exchange.
  DOVRANE_ASSIGN(std::string token, readSmallFile(tokenFile, "web identity token file"));
  token = std::string(TrimSpace(token));
  std::string session = c.Get("AWS_ROLE_SESSION_NAME");
  // The default session name differs for fetches made in different seconds.
  if (session.empty()) session = fmt::format("dovrane-{}", UnixSeconds(SystemNow()));
  std::string endpoint = c.Get("AWS_ENDPOINT_URL_STS");
  // The STS-specific endpoint wins over the general one, and AWS_REGION wins over the configured
  // region.
  if (endpoint.empty()) endpoint = c.Get("AWS_ENDPOINT_URL");
  std::string region = c.Get("AWS_REGION");
  if (region.empty()) region = c.region;
  if (endpoint.empty())
    endpoint = region.empty() ? "https://sts.amazonaws.com" : "https://sts." + region + ".amazonaws.com";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  auto body = client::MemoryBody(formEncode({{"Action", "AssumeRoleWithWebIdentity"},
                                     {"Version", "2011-06-15"},
                                     {"RoleArn", role},
                                     {"RoleSessionName", session},
                                     {"WebIdentityToken", token}}));
  client::Request req;
  req.method = "POST";
  req.url = endpoint + "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/xml"}};
  req.body = body.get();
  // Capped at 10 s and never beyond the chain's deadline.
  req.timeout = c.Budget(milliseconds(10000));
  req.context = "web identity: sts AssumeRoleWithWebIdentity";
  auto reply = client::Fetch(req);
  if (!reply) return Fail(reply.error());
  // Shows STS's code and message when the answer is an XML error, and just the status otherwise.
  if (reply->status != 200) {
    auto xml = ErrorDocument(reply->body);
    std::string code = xml ? xml->FindText("Code").value_or("") : "";
    std::string msg = xml ? xml->FindText("Message").value_or("") : "";
    if (code.empty()) return Failf("web identity: sts AssumeRoleWithWebIdentity: HTTP {}", reply->status);
    return Failf("web identity: sts AssumeRoleWithWebIdentity: {}: {} (HTTP {})", code, msg,
                 reply->status);
  }
  auto answer = ParseXml(reply->body);
  const XmlElement* given = answer ? answer->Find("Credentials") : nullptr;
  if (!given) return Failf("web identity: sts answer has no credentials");
  Credentials out;
  out.accessKey = given->ChildText("AccessKeyId").value_or("");
  out.secretKey = given->ChildText("SecretAccessKey").value_or("");
  out.sessionToken = given->ChildText("SessionToken").value_or("");
  if (out.accessKey.empty() || out.secretKey.empty())
    return Failf("web identity: sts answer has no credentials");
  // Expiration is required here, so an empty one fails with "expiration "" is not a time".
  DOVRANE_ASSIGN(out.expires, parseExpiry(given->ChildText("Expiration").value_or(""), "web identity"));
  return out;
}

// Keys from the JSON documents of the container and instance endpoints.
Result<Credentials> fromJson(const std::string& body, std::string_view who) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return Failf("{}: the answer is not a JSON object", who);
  const nlohmann::json& j = *parsed;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A Code other than Success is an error; an answer with no Code is accepted.
  if (std::string code = str("Code"); !code.empty() && code != "Success")
    return Failf("{}: the answer says {}", who, Quote(code));
  Credentials out{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), std::nullopt};
  if (out.accessKey.empty() || out.secretKey.empty()) return Failf("{}: the answer has no keys", who);
  // Unlike web identity, Expiration is optional here, and keys without it are cached until
  // Invalidate.
  if (std::string exp = str("Expiration"); !exp.empty()) {
    DOVRANE_ASSIGN(out.expires, parseExpiry(exp, who));
  }
  return out;
}

std::string hostOf(std::string_view url) {
  size_t s = url.find("://");
  if (s == url.npos) return "";
  std::string_view rest = url.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != rest.npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// The authorization token must not be sent in the clear to just any host:
// plain http only to loopback and the platforms' own link-local agents.
bool containerHostAllowed(const std::string& url) {
  // Over https any host is allowed.
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  std::string h = ToLower(hostOf(url));
  // Hosts are lowercased and compared exactly, except for the 127. prefix, so "LOCALHOST" passes
  // and "localhost.example" does not.
  return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" || h == "169.254.170.2" ||
         h == "169.254.170.23" || h == "fd00:ec2::23";
}

SourceResult fromContainer(const Context& c) {
  std::string rel = c.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = c.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  // A relative URI wins over a full one and always goes over plain http to the fixed address.
  if (!rel.empty()) url = "http://169.254.170.2" + rel;
  else if (!full.empty()) url = full;
  else return std::nullopt;
  if (!containerHostAllowed(url))
    return Failf("container credentials: {} must use https or a loopback or container agent address",
                 Quote(url));
  std::string token;
  // A token file wins over the token variable, and it is read again on every fetch.
  if (std::string file = c.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    DOVRANE_ASSIGN(token, readSmallFile(file, "container authorization token file"));
    token = std::string(TrimSpace(token));
  } else {
    token = c.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A line break would split the Authorization header into several lines, so such a token is
  // refused.
  if (token.find_first_of("\r\n") != token.npos)
    return Failf("container credentials: the authorization token holds a line break");
  client::Request req;
  req.url = url;
  // The request goes directly to the endpoint, never through a configured proxy.
  req.noProxy = true;
  req.headers = {{"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  req.timeout = c.Budget(milliseconds(5000));
  // Connecting may take at most 2 s within the overall 5 s cap.
  req.connectTimeout = std::min<Duration>(req.timeout, milliseconds(2000));
  req.context = "container credentials";
  auto reply = client::Fetch(req);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200)
    return Failf("container credentials: {} answered HTTP {}", Quote(url), reply->status);
  DOVRANE_ASSIGN(Credentials out, fromJson(reply->body, "container credentials"));
  return out;
}

// Makes three calls in order: a PUT for a session token, then a GET for the list of roles, then a
// GET for the first role's keys. The last two send the token.
SourceResult fromInstanceMetadata(const Context& c) {
  // Only "true", in any case, disables this source, and only then does it answer nullopt.
  if (EqualFold(c.Get("AWS_EC2_METADATA_DISABLED"), "true")) return std::nullopt;
  std::string ep = c.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (ep.empty()) ep = "http://169.254.169.254";
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  auto call = [&](const std::string& method, const std::string& path,
                  client::Headers headers) -> Result<client::Reply> {
    client::Request req;
    req.method = method;
    req.url = ep + path;
    req.headers = std::move(headers);
    req.noProxy = true;
    // Off a cloud machine nothing answers there: give up quickly.
    req.timeout = c.Budget(milliseconds(3000));
    req.connectTimeout = std::min<Duration>(req.timeout, milliseconds(1000));
    req.context = fmt::format("instance metadata service {}", Quote(ep));
    // Each answer body is capped at 64 KiB.
    auto r = client::Fetch(req, 64 * 1024);
    if (!r) return Fail(r.error());
    if (r->status != 200)
      return Failf("instance metadata service {}: {} {} answered HTTP {}", Quote(ep), method, path,
                   r->status);
    return r;
  };
  DOVRANE_ASSIGN(client::Reply tok, call("PUT", "/latest/api/token",
                                 {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}));
  std::string token(TrimSpace(tok.body));
  Headers auth{{"X-aws-ec2-metadata-token", token}};
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  DOVRANE_ASSIGN(client::Reply roles, call("GET", base, auth));
  // When the instance lists several roles, only the first line is used.
  std::string role(TrimSpace(Split(roles.body, "\n")[0]));
  if (role.empty()) return Failf("instance metadata service: the instance has no IAM role");
  DOVRANE_ASSIGN(client::Reply keys, call("GET", base + UriEncode(role, false), auth));
  DOVRANE_ASSIGN(Credentials out, fromJson(keys.body, "instance metadata service"));
  return out;
}

enum class Source { kNone, kEnv, kFile, kWebIdentity, kContainer, kInstance };

class Chain : public CredentialProvider {
 public:
  // Fills in the defaults: the process environment through getenv, and SystemNow as the clock.
  explicit Chain(DefaultChainOptions o) : o_(std::move(o)) {
    if (!o_.env) o_.env = [](const std::string& n) -> std::optional<std::string> {
      const char* v = std::getenv(n.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    if (!o_.clock) o_.clock = SystemNow;
  }

  // The mutex is held across the fetch, so concurrent callers wait for one refresh instead of each
  // fetching.
  Result<Credentials> Get(milliseconds budget) override {
    MutexLock g(mu_);
    Time now = o_.clock();
    // Keys that expire at 12:00 are served until 11:55; after that each Get tries a refresh.
    if (cached_ && (!cached_->expires || now < *cached_->expires - kRefreshBefore)) return *cached_;
    Context c{o_.env, o_.region, SteadyClock::now() + budget};
    // Once a source has given keys, refreshes ask only that source, even if another would now
    // answer.
    auto fresh = source_ == Source::kNone ? choose(c) : fetch(source_, c, nullptr);
    if (fresh && *fresh) {
      cached_ = **fresh;
      return *cached_;
    }
    // Keys that are still valid outlive a failed early refresh.
    if (cached_ && cached_->expires && now < *cached_->expires) return *cached_;
    if (!fresh) return Fail(fresh.error().Wrap("s3 credentials"));
    // Reached when the pinned source now says not configured, for example when its variables were
    // removed or its profile was deleted.
    return Failf("s3 credentials: the source that gave the last keys has none now");
  }

  // Drops the cached keys but keeps source_, so the next Get fetches again from the same source;
  // run calls this on ExpiredToken.
  void Invalidate() override {
    MutexLock g(mu_);
    cached_.reset();
  }

 private:
  // Only the file source records notes; the others get a scratch vector that is thrown away.
  SourceResult fetch(Source s, const Context& c, std::vector<std::string>* notes) {
    std::vector<std::string> ignored;
    switch (s) {
      case Source::kEnv: return fromEnvironment(c);
      case Source::kFile: return fromSharedFile(c, notes ? *notes : ignored);
      case Source::kWebIdentity: return fromWebIdentity(c);
      case Source::kContainer: return fromContainer(c);
      case Source::kInstance: return fromInstanceMetadata(c);
      case Source::kNone: break;
    }
    return std::nullopt;
  }

  SourceResult choose(const Context& c) REQUIRES(mu_) {
    std::vector<std::string> notes;
    for (Source s : {Source::kEnv, Source::kFile, Source::kWebIdentity, Source::kContainer,
                     Source::kInstance}) {
      auto r = fetch(s, c, &notes);
      if (!r) {
        // Errors from earlier sources are returned unchanged. When the instance service fails and
        // the file source left notes, the error is reworded as "no credentials found", with the
        // notes first.
        if (s != Source::kInstance || notes.empty()) return r;
        return Fail(r.error().Rewrite(fmt::format("no credentials found ({}; {})", Join(notes, "; "),
                                                  r.error().message())));
      }
      if (*r) {
        source_ = s;
        return r;
      }
    }
    // Every source said not configured. The instance source answers that only when it is disabled,
    // which this note records.
    notes.push_back("instance metadata service disabled");
    return Failf("no credentials found: set s3.access_key and s3.secret_key, or provide them "
                 "through the environment, a shared credentials file, web identity or "
                 "container credentials ({})",
                 Join(notes, "; "));
  }

  DefaultChainOptions o_;
  Mutex mu_;
  Source source_ GUARDED_BY(mu_) = Source::kNone;
  std::optional<Credentials> cached_ GUARDED_BY(mu_);
};

}  // namespace

// These keys never expire and take no account of the budget.
std::shared_ptr<CredentialProvider> StaticCredentials(std::string accessKey, std::string secretKey,
                                                      std::string sessionToken) {
  return std::make_shared<Static>(
      Credentials{std::move(accessKey), std::move(secretKey), std::move(sessionToken), std::nullopt});
}

std::shared_ptr<CredentialProvider> DefaultCredentials(DefaultChainOptions opts) {
  return std::make_shared<Chain>(std::move(opts));
}

}  // namespace dovrane::storage::s3
