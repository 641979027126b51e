// The configuration record: built-in defaults, then config.yaml (or the
// --config file), then DOVRANE_ environment variables; read once per process.
// Thread-safe after loading (a value type).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane::config {

// The OIDC issuer of the public GitLab instance, the default trusted issuer.
inline constexpr const char* kGitLabIssuer = "https://gitlab.com";

struct Config {
  struct {
    std::string host = "0.0.0.0";
    int64_t port = 8080;
    // When neither the file nor the environment sets it (or sets it
    // empty), Load derives it from host and port (ListenURL).
    std::string public_url = "http://127.0.0.1:8080";
    // "host:port" of the Prometheus metrics listener; empty: no metrics.
    std::string metrics_addr;
    // Publish uploads one token (or one CI project) may have in progress at
    // once; the next is refused with 429.
    int64_t max_uploads_per_token = 4;
    // An upload must keep up upload_min_rate bytes a second, averaged over
    // any upload_rate_window, or it is ended with 408; 0: no minimum.
    int64_t upload_min_rate = 500;
    Duration upload_rate_window{std::chrono::seconds(20)};
    // Open connections per network thread (one thread per core), as
    // nginx's worker_connections; past it a connection is answered 503.
    int64_t max_connections_per_thread = 1024;
    // Request header bytes buffered beyond 8 KiB per connection, summed over
    // every connection; a header that needs more is answered 503.
    int64_t max_header_bytes_total = 33554432;
    // How deeply arrays and objects may nest in the JSON the server reads
    // (request bodies, manifests, the CI issuers' documents).
    int64_t max_json_depth = 64;
    // Pages and large documents (listings, folder indexes, index.json,
    // GetApp) built at once; more wait for a turn, then are refused 503.
    int64_t max_renders = 4;
    // Bytes of pages and documents kept once rendered (bodies and keys);
    // 0 keeps none.
    int64_t answer_cache_bytes = 33554432;
    // How long /readyz waits for the catalogue database to answer before
    // it reports the server not ready.
    Duration ready_timeout{std::chrono::seconds(2)};
  } server;
  struct {
    std::string path = "data/dovrane.db";
    // A PostgreSQL connection string (a postgres:// URI or libpq's
    // key=value form); when set, the catalogue lives there and path is not
    // used. Holds a password: never logged or shown whole (RedactURL).
    std::string url;
    // Connections to PostgreSQL that one process keeps open at most.
    int64_t pool_size = 16;
  } database;
  struct {
    std::string level = "info";
    std::string format = "text";
  } log;
  struct {
    std::string endpoint;
    std::string region = "us-east-1";
    std::string bucket;
    std::string access_key;
    std::string secret_key;  // never printed or logged
    bool use_path_style = false;
    bool Enabled() const { return !bucket.empty(); }
  } s3;
  struct {
    std::string local_path = "data/objects";
    int64_t max_file_bytes = 536870912;
    int64_t max_publish_bytes = 1073741824;
  } storage;
  struct {
    std::vector<std::string> root_keys;
    Duration manifest_ttl{0};
    // The transparency log's signer key ("PRIVATE+KEY+..."), or the path of
    // a file holding it; empty: no log. Never printed or logged.
    std::string log_key;
  } signing;
  struct {
    std::vector<std::string> issuers = {kGitLabIssuer};
    std::string audience;
  } ci;
  bool debug = false;

  // server.public_url without trailing "/".
  std::string PublicBase() const;
};

// A public URL without its trailing "/"s: the base every download URL is
// built on.
std::string PublicBase(std::string_view publicURL);

// The origin line of the transparency log's checkpoints: the public URL's
// host, with its port when the URL names one, and "/log".
std::string LogOrigin(std::string_view publicURL);

// The URL on which this machine reaches a server listening on host and
// port: "http://host:port", with a wildcard address ("0.0.0.0", "::", or
// none) as the loopback address of its family and an IPv6 address in
// brackets. A port outside 1 to 65535 gives the built-in default.
std::string ListenURL(std::string_view host, int64_t port);

using Environ = std::map<std::string, std::string>;
// The process environment as a map.
Environ ProcessEnviron();

// Builds the configuration from the file at path (or ./config.yaml when path
// is empty and that file exists) and env.
Result<Config> Load(const std::string& path, const Environ& env);
Result<Config> Load(const std::string& path);

// A listen address as "host:port", "[v6]:port" or ":port" (every
// interface: host "0.0.0.0").
struct ListenAddr {
  std::string host;
  int port = 0;
};
Result<ListenAddr> ParseListenAddr(std::string_view text);

// Checks the record; the first failure is returned.
Status Validate(const Config& cfg);

}  // namespace dovrane::config
