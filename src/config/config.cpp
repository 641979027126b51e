/*
 * Turns built-in defaults, an optional YAML file and DOVRANE_ environment variables into one
 * Config, then checks it in a separate call. A static table of keys drives everything. Each key
 * has a name, a type and a setter lambda built by the TEXT/INT/BOOL/DURATION/LIST macros. readYAML
 * and the environment loop in Load both resolve names through findKey into one map of raw values,
 * so an environment value replaces a file value for the same key. Load then runs the setters in
 * table order and derives public_url and ci.audience last; Load never calls Validate.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <functional>

#include "util/encoding.h"
#include "util/fs.h"
#include "util/quote.h"
#include "util/strings.h"

extern char** environ;

namespace dovrane::config {

std::string PublicBase(std::string_view publicURL) {
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.remove_suffix(1);
  return std::string(publicURL);
}

std::string Config::PublicBase() const { return config::PublicBase(server.public_url); }

std::string LogOrigin(std::string_view publicURL) {
  auto url = boost::urls::parse_uri_reference(publicURL);
  std::string host = url ? std::string(url->encoded_host_and_port()) : std::string(publicURL);
  return host + "/log";
}

std::string ListenURL(std::string_view host, int64_t port) {
  // Only its public_url is read, for the out-of-range case.
  Config defaults;
  // A port Validate refuses keeps the default URL, so that the port's own
  // message is the one reported.
  if (port < 1 || port > 65535) return defaults.server.public_url;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  // Every interface includes the loopback one, which is always reachable
  // from this machine.
  if (h.empty() || (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY)))
    h = "127.0.0.1";
  else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6))
    h = "::1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return fmt::format("http://{}:{}", h, port);
}

Environ ProcessEnviron() {
  Environ env;
  // Splits at the first '=', so a value may itself contain '='. Entries without '=' are skipped,
  // and if a name repeats, the later entry wins.
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

namespace {

// A value before conversion: text, or a list of texts.
struct Raw {
  // Selects which of text or list is meaningful; only rawOf sets it, and only for LIST keys.
  bool isList = false;
  std::string text;
  std::vector<std::string> list;
};

enum class Type { kText, kInt, kBool, kDuration, kList };

// type is read only by rawOf, to decide whether a YAML sequence is allowed; set converts the Raw
// and writes the field, returning the conversion error.
struct Key {
  const char* name;
  Type type;
  std::function<Status(Config&, const Raw&)> set;
};

// rawOf already refuses sequences for non-list keys, and environment values are always text, so a
// list reaching here comes only through a misuse of the table.
Status convertText(const Raw& r, const char* name, std::string& out) {
  if (r.isList) return Failf("{}: expected a single value, got a list", name);
  out = r.text;
  return Ok();
}

// The text is trimmed before parsing, so " 8080 " is accepted, and a parse error is wrapped with
// the key's name.
template <typename T, typename Parse>
Status convert(const Raw& r, const char* name, T& out, Parse parse) {
  std::string text;
  DOVRANE_TRY(convertText(r, name, text));
  auto v = parse(TrimSpace(text));
  if (!v) return Fail(v.error().Wrap(name));
  out = *v;
  return Ok();
}

// Entries of a list given as one text: commas become spaces, then split on
// runs of white space.
std::vector<std::string> splitList(std::string text) {
  // "a, b,,c" becomes "a  b  c", then the entries "a", "b" and "c".
  for (char& c : text)
    if (c == ',') c = ' ';
  return Fields(text);
}

// Each macro pastes the key string in twice, as the table name and as the error prefix, so the
// lambdas need no captures.
#define TEXT(key, field) \
  Key { key, Type::kText, [](Config& c, const Raw& r) { return convertText(r, key, c.field); } }
#define INT(key, field)                                                          \
  Key {                                                                          \
    key, Type::kInt, [](Config& c, const Raw& r) {                               \
      return convert(r, key, c.field, [](std::string_view s) { return ParseInt64(s); }); \
    }                                                                            \
  }
#define BOOL(key, field)                                                        \
  Key {                                                                         \
    key, Type::kBool, [](Config& c, const Raw& r) {                             \
      return convert(r, key, c.field, [](std::string_view s) { return ParseBool(s); }); \
    }                                                                           \
  }
#define DURATION(key, field)                                                    \
  Key {                                                                         \
    key, Type::kDuration, [](Config& c, const Raw& r) {                         \
      return convert(r, key, c.field, [](std::string_view s) { return ParseDuration(s); }); \
    }                                                                           \
  }
// Replaces the whole default list rather than appending, so setting ci.issuers drops the built-in
// issuer. Entries of a YAML list are not split again.
#define LIST(key, field)                                                        \
  Key {                                                                         \
    key, Type::kList, [](Config& c, const Raw& r) -> Status {                   \
      c.field = r.isList ? r.list : splitList(r.text);                          \
      return Ok();                                                              \
    }                                                                           \
  }

const std::vector<Key>& keys() {
  // Built once on first use; a function-local static is initialised thread-safely. Its order is
  // the order Load applies setters, so it decides which conversion error is reported first.
  static const std::vector<Key> k = {
      TEXT("server.host", server.host),
      INT("server.port", server.port),
      TEXT("server.public_url", server.public_url),
      TEXT("server.metrics_addr", server.metrics_addr),
      INT("server.max_uploads_per_token", server.max_uploads_per_token),
      INT("server.upload_min_rate", server.upload_min_rate),
      DURATION("server.upload_rate_window", server.upload_rate_window),
      INT("server.max_connections_per_thread", server.max_connections_per_thread),
      INT("server.max_header_bytes_total", server.max_header_bytes_total),
      INT("server.max_json_depth", server.max_json_depth),
      INT("server.max_renders", server.max_renders),
      INT("server.answer_cache_bytes", server.answer_cache_bytes),
      DURATION("server.ready_timeout", server.ready_timeout),
      TEXT("database.path", database.path),
      TEXT("database.url", database.url),
      INT("database.pool_size", database.pool_size),
      TEXT("log.level", log.level),
      TEXT("log.format", log.format),
      TEXT("s3.endpoint", s3.endpoint),
      TEXT("s3.region", s3.region),
      TEXT("s3.bucket", s3.bucket),
      TEXT("s3.access_key", s3.access_key),
      TEXT("s3.secret_key", s3.secret_key),
      BOOL("s3.use_path_style", s3.use_path_style),
      TEXT("storage.local_path", storage.local_path),
      INT("storage.max_file_bytes", storage.max_file_bytes),
      INT("storage.max_publish_bytes", storage.max_publish_bytes),
      LIST("signing.root_keys", signing.root_keys),
      DURATION("signing.manifest_ttl", signing.manifest_ttl),
      TEXT("signing.log_key", signing.log_key),
      LIST("ci.issuers", ci.issuers),
      TEXT("ci.audience", ci.audience),
      BOOL("debug", debug),
  };
  return k;
}

// Linear scan with exact, case-sensitive match; nullptr means the name is ignored by both callers.
const Key* findKey(std::string_view name) {
  for (const Key& k : keys())
    if (name == k.name) return &k;
  return nullptr;
}

// The configuration is small; the cap keeps a wrong path (a device, a
// release archive) from being read without end.
constexpr size_t kMaxFile = 1 << 20;

// Reads the whole file. Plain read(2) rather than a stream, so that every
// failure is reported (an ifstream reads a directory as an empty file) and a
// pipe, such as a shell's process substitution, still works.
Result<std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[16384];
  Status st = Ok();
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(SysError("read", path, errno));
      break;
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds kMaxFile; a file of exactly 1 MiB is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > kMaxFile) {
      st = Failf("read {}: larger than {} bytes", path, kMaxFile);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!st) return Fail(st.error());
  return out;
}

const char* shapeOf(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a list";
  return "a single value";
}

// The value of one key; a value of the wrong shape is refused with the
// key's name rather than ignored, since a key that silently keeps its
// default is worse than a start that fails.
Result<Raw> rawOf(const Key& key, const YAML::Node& n) {
  Raw r;
  // Any scalar is accepted for every type, list keys included; the setter decides later whether it
  // converts.
  if (n.IsScalar()) {
    r.text = n.Scalar();
    return r;
  }
  if (key.type != Type::kList || !n.IsSequence())
    return Failf("{}: expected {}, got {}", key.name,
                 key.type == Type::kList ? "a list or a single value" : "a single value", shapeOf(n));
  r.isList = true;
  size_t i = 0;
  for (const auto& item : n) {
    ++i;
    // i still counts skipped entries, so the reported index is the YAML position: in [a, ~, {x:
    // 1}] the mapping is reported as [2].
    if (item.IsNull()) continue;  // an empty entry, dropped as in a variable's list
    if (!item.IsScalar())
      return Failf("{}[{}]: expected a single value, got {}", key.name, i - 1, shapeOf(item));
    r.list.push_back(item.Scalar());
  }
  return r;
}

// True when name is a section: the part before the dot of some key.
bool isSection(std::string_view name) {
  // "server" is a section; "debug" is not, since it has no dot.
  for (const Key& k : keys()) {
    std::string_view key = k.name;
    auto dot = key.find('.');
    if (dot != key.npos && key.substr(0, dot) == name) return true;
  }
  return false;
}

// Reads the YAML file into raw values by key; unknown keys are ignored, and
// so is an empty value (the key keeps its default).
Status readYAML(const std::string& path, std::map<std::string, Raw>& raw) {
  DOVRANE_ASSIGN(std::string text, readFile(path));
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  // An empty file loads as Null and leaves every key at its default.
  if (!root.IsMap()) {
    if (root.IsNull()) return Ok();
    return Failf("yaml: the top level is not a mapping of sections");
  }
  for (const auto& section : root) {
    // Non-scalar names are skipped like unknown keys.
    if (!section.first.IsScalar()) continue;
    std::string name = section.first.Scalar();
    if (section.second.IsNull()) continue;
    // A section name must hold a mapping. Any other top-level name is looked up whole, so a dotted
    // "server.port: 1" at the top level also sets the key.
    if (isSection(name)) {
      if (!section.second.IsMap())
        return Failf("{}: expected a mapping of keys, got {}", name, shapeOf(section.second));
      for (const auto& kv : section.second) {
        if (!kv.first.IsScalar()) continue;
        const Key* key = findKey(name + "." + kv.first.Scalar());
        if (!key || kv.second.IsNull()) continue;
        // Assignment overwrites, so when a key appears twice (nested and dotted), the one read
        // later wins.
        DOVRANE_ASSIGN(raw[key->name], rawOf(*key, kv.second));
      }
    } else if (const Key* key = findKey(name)) {
      DOVRANE_ASSIGN(raw[key->name], rawOf(*key, section.second));
    }
  }
  return Ok();
}

}  // namespace

Result<Config> Load(const std::string& path, const Environ& env) {
  Config cfg;
  std::string file = path;
  // ./config.yaml is only a fallback for an empty path; an explicit path that does not exist fails
  // in readFile.
  if (file.empty() && FileExists("config.yaml")) file = "config.yaml";
  std::map<std::string, Raw> raw;
  if (!file.empty()) {
    Status s = readYAML(file, raw);
    if (!s) return Fail(s.error().Wrap("config " + file));
  }
  for (const auto& [name, value] : env) {
    // The prefix match is case-sensitive; only the rest of the name is lowercased.
    if (name.rfind("DOVRANE_", 0) != 0) continue;
    std::string key = ToLower(name.substr(8));
    // Only the first underscore becomes a dot: DOVRANE_SERVER_PUBLIC_URL gives
    // "server.public_url", and DOVRANE_DEBUG gives "debug".
    if (auto us = key.find('_'); us != std::string::npos) key[us] = '.';
    if (findKey(key)) raw[key] = Raw{false, value, {}};
  }
  for (const Key& k : keys()) {
    auto it = raw.find(k.name);
    // The first failing setter ends the load; later keys are not applied.
    if (it != raw.end()) DOVRANE_TRY(k.set(cfg, it->second));
  }
  auto publicURL = raw.find("server.public_url");
  // A whitespace-only value counts as unset. The URL is derived after host and port have taken
  // their own overrides.
  if (publicURL == raw.end() || TrimSpace(publicURL->second.text).empty())
    cfg.server.public_url = ListenURL(cfg.server.host, cfg.server.port);
  // Runs after public_url is final, so the audience follows a derived URL too.
  if (cfg.ci.audience.empty()) cfg.ci.audience = cfg.PublicBase();
  return cfg;
}

Result<Config> Load(const std::string& path) { return Load(path, ProcessEnviron()); }

Result<ListenAddr> ParseListenAddr(std::string_view text) {
  auto bad = [&] {
    return Failf("{} is not host:port with a port from 1 to 65535", Quote(text));
  };
  // The last colon splits, so "[::1]:9100" gives host "::1" and port 9100. "::1:9100" is refused
  // because an unbracketed host may not contain ':'.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find_first_of(":[]") != std::string_view::npos)
    return bad();
  std::string_view port = text.substr(colon + 1);
  // Digits only: ParseInt64 would also take a sign.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  auto n = ParseInt64(port);
  if (!n || *n < 1 || *n > 65535) return bad();
  // An empty host, as in ":9100" or "[]:9100", means every interface.
  return ListenAddr{host.empty() ? "0.0.0.0" : std::string(host), static_cast<int>(*n)};
}

// Checks run in a fixed order and only the first failure is returned.
Status Validate(const Config& cfg) {
  auto url = boost::urls::parse_uri_reference(cfg.server.public_url);
  if (!url || !url->has_scheme() || url->encoded_host().empty())
    return Failf("server.public_url {} is not an absolute URL", Quote(cfg.server.public_url));
  for (const std::string& key : cfg.signing.root_keys) {
    // Keys are trimmed before decoding, but the message quotes the key as given.
    auto bytes = Base64Decode(TrimSpace(key));
    if (!bytes || bytes->size() != 42)
      return Failf("signing.root_keys: {} is not a minisign public key", Quote(key));
  }
  // Together these make both limits positive: max_file_bytes above 0, and max_publish_bytes at
  // least as large.
  if (cfg.storage.max_file_bytes <= 0 ||
      cfg.storage.max_publish_bytes < cfg.storage.max_file_bytes)
    return Failf(
        "storage.max_publish_bytes must be at least storage.max_file_bytes, and both above 0");
  auto ttl = cfg.signing.manifest_ttl;
  // A negative TTL is nonzero and below an hour, so it is refused too.
  if (ttl.count() != 0 && ttl < std::chrono::hours(1))
    return Failf("signing.manifest_ttl must be 0 (no expiry) or at least 1h");
  if (cfg.server.port < 1 || cfg.server.port > 65535)
    return Failf("server.port {} is not a port number (1 to 65535)", cfg.server.port);
  if (cfg.server.max_uploads_per_token < 1)
    return Failf("server.max_uploads_per_token must be at least 1");
  if (cfg.server.upload_min_rate < 0) return Failf("server.upload_min_rate must be 0 (no minimum) or more");
  if (cfg.server.upload_rate_window < std::chrono::seconds(1))
    return Failf("server.upload_rate_window must be at least 1s");
  if (cfg.server.max_connections_per_thread < 1 || cfg.server.max_connections_per_thread > 1000000)
    return Failf("server.max_connections_per_thread {} is not between 1 and 1000000",
                 cfg.server.max_connections_per_thread);
  if (cfg.server.max_header_bytes_total < 0)
    return Failf("server.max_header_bytes_total {} is below 0", cfg.server.max_header_bytes_total);
  // The documents the server reads nest three levels deep.
  if (cfg.server.max_json_depth < 8 || cfg.server.max_json_depth > 10000)
    return Failf("server.max_json_depth {} is not between 8 and 10000", cfg.server.max_json_depth);
  if (cfg.server.max_renders < 1)
    return Failf("server.max_renders {} must be at least 1", cfg.server.max_renders);
  if (cfg.server.answer_cache_bytes < 0)
    return Failf("server.answer_cache_bytes {} is below 0", cfg.server.answer_cache_bytes);
  if (cfg.server.ready_timeout < std::chrono::milliseconds(100))
    return Failf("server.ready_timeout must be at least 100ms");
  // An empty address turns metrics off and is not parsed.
  if (!cfg.server.metrics_addr.empty()) {
    auto addr = ParseListenAddr(cfg.server.metrics_addr);
    if (!addr) return Fail(addr.error().Wrap("server.metrics_addr"));
  }
  return Ok();
}

}  // namespace dovrane::config
