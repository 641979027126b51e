/*
 * Checks how the server configuration is built from defaults, an optional YAML file and a map of
 * variables, and how it is then checked. Load takes the file path and the variables as explicit
 * arguments, so each case passes its own map instead of changing the process environment. Values
 * are layered in order: defaults first, then the file, then variables named
 * DOVRANE_<SECTION>_<KEY>, and last the derived values public_url and ci.audience. Load refuses
 * only unreadable files and malformed values. Range rules live in the separate Validate step,
 * which callers run on a config that loaded. ParseListenAddr is tested on its own; Validate reuses
 * its message for server.metrics_addr.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "support/testing.h"
#include "util/quote.h"

namespace dovrane::config {
namespace {

using dovrane::testing::TempDir;
using dovrane::testing::WriteFile;

// A key of 42 bytes in base64, the shape of a minisign public key.
const std::string kKey = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";

TEST(Load, DefaultsAndDerivedValues) {
  // An empty path reads config.yaml from the working directory only if that file exists (see
  // PathThatIsNoFile). This case therefore relies on there being none in the test's directory.
  auto cfg = Load("", {}).value();
  EXPECT_EQ(cfg.server.host, "0.0.0.0");
  EXPECT_EQ(cfg.server.port, 8080);
  EXPECT_EQ(cfg.server.public_url, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg.database.path, "data/dovrane.db");
  EXPECT_EQ(cfg.storage.local_path, "data/objects");
  // 512 MiB per file; the publish limit below is 1 GiB, and the header total is 32 MiB.
  EXPECT_EQ(cfg.storage.max_file_bytes, 536870912);
  EXPECT_EQ(cfg.storage.max_publish_bytes, 1073741824);
  EXPECT_EQ(cfg.server.max_connections_per_thread, 1024);
  EXPECT_EQ(cfg.server.max_header_bytes_total, 33554432);
  EXPECT_EQ(cfg.ci.issuers, std::vector<std::string>{kGitLabIssuer});
  // The audience follows the derived public URL, so it moves with host and port unless set
  // otherwise.
  EXPECT_EQ(cfg.ci.audience, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg.s3.region, "us-east-1");
  EXPECT_FALSE(cfg.s3.Enabled());
  // The defaults must pass Validate by themselves.
  EXPECT_TRUE(Validate(cfg));
}

// Without a public URL of its own the server is reached where it listens:
// links, manifests and the CI audience follow host and port; a public URL
// that is set is kept as it is.
TEST(Load, PublicURLFollowsTheListenAddressUnlessSet) {
  // Wildcard or empty hosts map to the loopback of the same family, and any IPv6 address appears
  // bracketed. An empty public_url counts as unset and is derived like a missing one.
  struct Case {
    std::map<std::string, std::string> env;
    std::string yaml;  // config file text, "" for none
    std::string want;
  } cases[] = {
      {{}, "", "http://127.0.0.1:8080"},
      {{{"DOVRANE_SERVER_PORT", "9090"}}, "", "http://127.0.0.1:9090"},
      {{}, "server:\n  port: 7070\n", "http://127.0.0.1:7070"},
      {{{"DOVRANE_SERVER_HOST", "127.0.0.2"}, {"DOVRANE_SERVER_PORT", "81"}}, "", "http://127.0.0.2:81"},
      {{{"DOVRANE_SERVER_HOST", "rel.example.com"}}, "", "http://rel.example.com:8080"},
      {{{"DOVRANE_SERVER_HOST", ""}}, "", "http://127.0.0.1:8080"},
      {{{"DOVRANE_SERVER_HOST", "::"}}, "", "http://[::1]:8080"},
      {{{"DOVRANE_SERVER_HOST", "[::]"}}, "", "http://[::1]:8080"},
      {{{"DOVRANE_SERVER_HOST", "0::0"}}, "", "http://[::1]:8080"},
      {{{"DOVRANE_SERVER_HOST", "::1"}}, "", "http://[::1]:8080"},
      {{{"DOVRANE_SERVER_HOST", "fd00::7"}, {"DOVRANE_SERVER_PORT", "443"}}, "", "http://[fd00::7]:443"},
      {{{"DOVRANE_SERVER_PUBLIC_URL", ""}, {"DOVRANE_SERVER_PORT", "9090"}}, "", "http://127.0.0.1:9090"},
      {{}, "server:\n  port: 7070\n  public_url:\n", "http://127.0.0.1:7070"},
      // Set: kept as it is, whatever the port.
      {{{"DOVRANE_SERVER_PUBLIC_URL", "https://dl.example.com/"}, {"DOVRANE_SERVER_PORT", "9090"}}, "",
       "https://dl.example.com/"},
      {{{"DOVRANE_SERVER_PORT", "9090"}}, "server:\n  public_url: http://127.0.0.1:8080\n", "http://127.0.0.1:8080"},
      // A port that Validate refuses leaves the default, and its own message.
      {{{"DOVRANE_SERVER_PORT", "0"}}, "", "http://127.0.0.1:8080"},
  };
  // One directory for all cases; c.yaml is overwritten whenever a case has file text.
  TempDir dir;
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace + c.yaml);
    std::string file;
    // With no YAML text the path stays empty, so no file is read.
    if (!c.yaml.empty()) {
      file = dir / "c.yaml";
      WriteFile(file, c.yaml);
    }
    auto cfg = Load(file, c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server.public_url, c.want);
    EXPECT_EQ(cfg->ci.audience, PublicBase(c.want));
  }
  // Port 0 loads without error; the refusal comes only from Validate, with its own message.
  auto refused = Load("", {{"DOVRANE_SERVER_PORT", "0"}});
  ASSERT_TRUE(refused);
  auto st = Validate(*refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server.port 0 is not a port number (1 to 65535)");
}

TEST(Load, FileThenEnvironment) {
  TempDir dir;
  // The file also carries an unknown section and a top-level debug flag, to show unknown keys are
  // skipped and known ones still apply.
  WriteFile(dir / "c.yaml",
            "server:\n  port: 9090\n  public_url: https://rel.example.com/\n"
            "signing:\n  root_keys: [\"" + kKey + "\"]\n  manifest_ttl: 720h\n"
            "ci:\n  issuers:\n    - https://gitlab.example.com/\n"
            "unknown:\n  key: 1\ndebug: true\n");
  // Variables override the file (port 7070 beats 9090). Names that match no key, the DOVRANE_URL
  // name, and other prefixes are ignored. "1" counts as true.
  auto cfg = Load(dir / "c.yaml", {{"DOVRANE_SERVER_PORT", "7070"},
                                   {"DOVRANE_STORAGE_MAX_FILE_BYTES", "1000"},
                                   {"DOVRANE_S3_USE_PATH_STYLE", "1"},
                                   {"DOVRANE_NOT_A_KEY", "ignored"},
                                   {"DOVRANE_URL", "https://client-only"},
                                   {"OTHER_SERVER_PORT", "1"}})
                 .value();
  EXPECT_EQ(cfg.server.port, 7070);
  // A public_url set in the file is kept even though the port changed.
  EXPECT_EQ(cfg.server.public_url, "https://rel.example.com/");
  // PublicBase drops the trailing slash of the configured URL.
  EXPECT_EQ(cfg.PublicBase(), "https://rel.example.com");
  EXPECT_EQ(cfg.ci.audience, "https://rel.example.com");
  EXPECT_EQ(cfg.signing.root_keys, std::vector<std::string>{kKey});
  EXPECT_EQ(cfg.signing.manifest_ttl, std::chrono::hours(720));
  EXPECT_EQ(cfg.ci.issuers, std::vector<std::string>{"https://gitlab.example.com/"});
  EXPECT_EQ(cfg.storage.max_file_bytes, 1000);
  EXPECT_TRUE(cfg.s3.use_path_style);
  EXPECT_TRUE(cfg.debug);
}

TEST(Load, ListVariablesSplitOnCommasAndSpace) {
  for (std::string sep : {", ", " ", ",", " ,\t"}) {
    auto cfg = Load("", {{"DOVRANE_SIGNING_ROOT_KEYS", kKey + sep + kKey + sep + kKey}}).value();
    // Quote makes the whitespace separator readable in a failure message.
    EXPECT_EQ(cfg.signing.root_keys.size(), 3u) << Quote(sep);
  }
  auto cfg = Load("", {{"DOVRANE_CI_ISSUERS", "https://a.example https://b.example"}}).value();
  EXPECT_EQ(cfg.ci.issuers, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(Load, Failures) {
  TempDir dir;
  // An explicitly named file must exist; only the default path may be missing.
  auto missing = Load(dir / "none.yaml", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "config " + (dir / "none.yaml") + ": open " + (dir / "none.yaml") +
                ": No such file or directory");
  WriteFile(dir / "bad.yaml", "server: [unclosed\n");
  auto bad = Load(dir / "bad.yaml", {});
  ASSERT_FALSE(bad);
  // Only the prefix is pinned; the parser's own detail follows "yaml: ".
  EXPECT_EQ(bad.error().message().rfind("config " + (dir / "bad.yaml") + ": yaml: ", 0), 0u)
      << bad.error().message();
  auto port = Load("", {{"DOVRANE_SERVER_PORT", "eighty"}});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), R"(server.port: strconv.ParseInt: parsing "eighty": invalid syntax)");
  auto ttl = Load("", {{"DOVRANE_SIGNING_MANIFEST_TTL", "1d"}});
  ASSERT_FALSE(ttl);
  // Durations accept units such as h and m but not d.
  EXPECT_EQ(ttl.error().message(), R"(signing.manifest_ttl: time: unknown unit "d" in duration "1d")");
}

// A --config that names something other than a readable file (a directory,
// as when a ConfigMap is mounted at the config path; a device that never
// ends) fails the load instead of running on the defaults.
TEST(Load, PathThatIsNoFile) {
  TempDir dir;
  auto asDir = Load(dir.path().string(), {});
  ASSERT_FALSE(asDir);
  EXPECT_EQ(asDir.error().message(),
            "config " + dir.path().string() + ": read " + dir.path().string() + ": Is a directory");
  auto endless = Load("/dev/zero", {});
  ASSERT_FALSE(endless);
  // Reading stops at a 1 MiB cap, so an endless device fails instead of hanging.
  EXPECT_EQ(endless.error().message(), "config /dev/zero: read /dev/zero: larger than 1048576 bytes");
  // The default file is only read when it exists; a directory there is no
  // file to skip but one that cannot be read.
  std::filesystem::create_directories(dir / "cwd/config.yaml");
  std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir / "cwd");
  auto inCwd = Load("", {});
  // The working directory is restored before any assertion, so a failing ASSERT cannot leave the
  // process in the temporary directory.
  std::filesystem::current_path(here);
  ASSERT_FALSE(inCwd);
  EXPECT_EQ(inCwd.error().message(), "config config.yaml: read config.yaml: Is a directory");
}

// A pipe (a shell's process substitution) is read like a file.
TEST(Load, FromPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = "server:\n  port: 9191\n";
  // The short text fits in the pipe buffer, so writing before anyone reads does not block.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // Loaded through the /dev/fd path, the way process substitution names a pipe.
  auto cfg = Load("/dev/fd/" + std::to_string(fds[0]), {});
  ::close(fds[0]);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->server.port, 9191);
}

// A value of the wrong shape is refused with its key's name; empty values
// keep the defaults, and unknown keys of any shape are ignored.
TEST(Load, ValueShapes) {
  TempDir dir;
  struct Case {
    std::string yaml;
    std::string want;  // empty: loads
  } cases[] = {
      {"server: \"x\"\n", "server: expected a mapping of keys, got a single value"},
      {"storage:\n  - local_path: x\n", "storage: expected a mapping of keys, got a list"},
      {"signing:\n  root_keys: [[\"" + kKey + "\"]]\n",
       "signing.root_keys[0]: expected a single value, got a list"},
      {"signing:\n  root_keys:\n    - " + kKey + "\n    - {a: b}\n",
       "signing.root_keys[1]: expected a single value, got a mapping"},
      {"ci:\n  issuers: {a: b}\n", "ci.issuers: expected a list or a single value, got a mapping"},
      {"server:\n  host: {a: b}\n", "server.host: expected a single value, got a mapping"},
      {"server:\n  port: [1]\n", "server.port: expected a single value, got a list"},
      {"debug:\n  on: true\n", "debug: expected a single value, got a mapping"},
      {"server:\nlog:\n  level:\n", ""},
      {"signing:\n  root_keys: [\"" + kKey + "\", ~]\n", ""},
      {"unknown: [[1]]\nserver:\n  extra: {a: [b]}\n", ""},
  };
  // The file is rewritten for each case; an empty want means the load must succeed.
  for (auto& c : cases) {
    WriteFile(dir / "c.yaml", c.yaml);
    auto cfg = Load(dir / "c.yaml", {});
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << c.yaml << cfg.error().message();
      continue;
    }
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().message(), "config " + (dir / "c.yaml") + ": " + c.want) << c.yaml;
  }
  // The null list item is dropped, and an empty server section keeps the default port 8080.
  WriteFile(dir / "c.yaml", "signing:\n  root_keys: [\"" + kKey + "\", ~]\nserver:\n");
  auto cfg = Load(dir / "c.yaml", {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->signing.root_keys, std::vector<std::string>{kKey});
  EXPECT_EQ(cfg->server.port, 8080);
}

TEST(Validate, Messages) {
  // 2000000000 exceeds the default publish limit of 1073741824 and is refused. 3599999999999ns is
  // one nanosecond short of 1h. 4294967376 is 2^32 + 80: refused, although keeping only its low 32
  // bits would give 80.
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: valid
  } cases[] = {
      {{{"DOVRANE_SERVER_PUBLIC_URL", "localhost:8080"}},
       R"(server.public_url "localhost:8080" is not an absolute URL)"},
      {{{"DOVRANE_SERVER_PUBLIC_URL", "/path"}}, R"(server.public_url "/path" is not an absolute URL)"},
      {{{"DOVRANE_SIGNING_ROOT_KEYS", "c2hvcnQ="}},
       R"(signing.root_keys: "c2hvcnQ=" is not a minisign public key)"},
      {{{"DOVRANE_STORAGE_MAX_FILE_BYTES", "2000000000"}},
       "storage.max_publish_bytes must be at least storage.max_file_bytes, and both above 0"},
      {{{"DOVRANE_STORAGE_MAX_FILE_BYTES", "0"}},
       "storage.max_publish_bytes must be at least storage.max_file_bytes, and both above 0"},
      {{{"DOVRANE_SIGNING_MANIFEST_TTL", "59m"}},
       "signing.manifest_ttl must be 0 (no expiry) or at least 1h"},
      {{{"DOVRANE_SIGNING_MANIFEST_TTL", "-1h"}},
       "signing.manifest_ttl must be 0 (no expiry) or at least 1h"},
      {{{"DOVRANE_SIGNING_MANIFEST_TTL", "3599999999999ns"}},
       "signing.manifest_ttl must be 0 (no expiry) or at least 1h"},
      {{{"DOVRANE_SIGNING_MANIFEST_TTL", "1h"}}, ""},
      {{{"DOVRANE_SIGNING_MANIFEST_TTL", "0"}}, ""},
      {{{"DOVRANE_SIGNING_ROOT_KEYS", " " + kKey + " "}}, ""},
      {{{"DOVRANE_SERVER_PORT", "0"}}, "server.port 0 is not a port number (1 to 65535)"},
      {{{"DOVRANE_SERVER_PORT", "65536"}}, "server.port 65536 is not a port number (1 to 65535)"},
      {{{"DOVRANE_SERVER_PORT", "-80"}}, "server.port -80 is not a port number (1 to 65535)"},
      {{{"DOVRANE_SERVER_PORT", "4294967376"}},
       "server.port 4294967376 is not a port number (1 to 65535)"},
      {{{"DOVRANE_SERVER_PORT", "1"}}, ""},
      {{{"DOVRANE_SERVER_PORT", "65535"}}, ""},
      {{{"DOVRANE_SERVER_METRICS_ADDR", "9090"}},
       R"(server.metrics_addr: "9090" is not host:port with a port from 1 to 65535)"},
      {{{"DOVRANE_SERVER_METRICS_ADDR", "127.0.0.1:0"}},
       R"(server.metrics_addr: "127.0.0.1:0" is not host:port with a port from 1 to 65535)"},
      {{{"DOVRANE_SERVER_METRICS_ADDR", ":9090"}}, ""},
      {{{"DOVRANE_SERVER_MAX_UPLOADS_PER_TOKEN", "0"}}, "server.max_uploads_per_token must be at least 1"},
      {{{"DOVRANE_SERVER_MAX_UPLOADS_PER_TOKEN", "1"}}, ""},
      {{{"DOVRANE_SERVER_UPLOAD_MIN_RATE", "-1"}}, "server.upload_min_rate must be 0 (no minimum) or more"},
      {{{"DOVRANE_SERVER_UPLOAD_MIN_RATE", "0"}}, ""},
      {{{"DOVRANE_SERVER_UPLOAD_RATE_WINDOW", "999ms"}}, "server.upload_rate_window must be at least 1s"},
      {{{"DOVRANE_SERVER_UPLOAD_RATE_WINDOW", "1s"}}, ""},
      {{{"DOVRANE_SERVER_READY_TIMEOUT", "99ms"}}, "server.ready_timeout must be at least 100ms"},
      {{{"DOVRANE_SERVER_READY_TIMEOUT", "100ms"}}, ""},
      {{{"DOVRANE_SERVER_MAX_CONNECTIONS_PER_THREAD", "0"}},
       "server.max_connections_per_thread 0 is not between 1 and 1000000"},
      {{{"DOVRANE_SERVER_MAX_CONNECTIONS_PER_THREAD", "1000001"}},
       "server.max_connections_per_thread 1000001 is not between 1 and 1000000"},
      {{{"DOVRANE_SERVER_MAX_CONNECTIONS_PER_THREAD", "1"}}, ""},
      {{{"DOVRANE_SERVER_MAX_HEADER_BYTES_TOTAL", "-1"}}, "server.max_header_bytes_total -1 is below 0"},
      {{{"DOVRANE_SERVER_MAX_HEADER_BYTES_TOTAL", "0"}}, ""},
      {{{"DOVRANE_SERVER_MAX_JSON_DEPTH", "7"}}, "server.max_json_depth 7 is not between 8 and 10000"},
      {{{"DOVRANE_SERVER_MAX_JSON_DEPTH", "10001"}}, "server.max_json_depth 10001 is not between 8 and 10000"},
      {{{"DOVRANE_SERVER_MAX_JSON_DEPTH", "8"}}, ""},
  };
  for (auto& c : cases) {
    // Every case loads; all of these messages come from Validate.
    auto cfg = Load("", c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    Status s = Validate(*cfg);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }
}

// Metrics stay off unless an address is given, from the file or a variable.
TEST(Config, MetricsAddressIsOffByDefault) {
  TempDir dir;
  // An empty address means metrics are off.
  EXPECT_EQ(Load("", {}).value().server.metrics_addr, "");
  WriteFile(dir / "c.yaml", "server:\n  metrics_addr: \"127.0.0.1:9100\"\n");
  EXPECT_EQ(Load(dir / "c.yaml", {}).value().server.metrics_addr, "127.0.0.1:9100");
  // The variable overrides the file's address.
  EXPECT_EQ(Load(dir / "c.yaml", {{"DOVRANE_SERVER_METRICS_ADDR", ":9200"}}).value().server.metrics_addr,
            ":9200");
}

TEST(ParseListenAddr, Forms) {
  struct Case {
    std::string text, host;
    int port;  // 0: refused
  };
  // An empty host means 0.0.0.0. Brackets are stripped from IPv6 hosts, and an unbracketed IPv6
  // address with a port is refused. A port with a sign, a space or no digits is refused, as is
  // 65536.
  const std::vector<Case> cases = {
      {"127.0.0.1:9090", "127.0.0.1", 9090},
      {":9090", "0.0.0.0", 9090},
      {"[::1]:9090", "::1", 9090},
      {"[::]:1", "::", 1},
      {"metrics.local:65535", "metrics.local", 65535},
      {"localhost", "", 0},
      {"::1:9090", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:+80", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1: 80", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseListenAddr(c.text);
    if (c.port == 0) {
      ASSERT_FALSE(a);
      // The message quotes the text exactly as given, including an empty one.
      EXPECT_EQ(a.error().message(), Quote(c.text) + " is not host:port with a port from 1 to 65535");
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

}  // namespace
}  // namespace dovrane::config
