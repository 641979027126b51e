#include <gtest/gtest.h>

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
  auto cfg = Load("", {}).value();
  EXPECT_EQ(cfg.server.host, "0.0.0.0");
  EXPECT_EQ(cfg.server.port, 8080);
  EXPECT_EQ(cfg.server.public_url, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg.database.path, "data/dovrane.db");
  EXPECT_EQ(cfg.storage.local_path, "data/objects");
  EXPECT_EQ(cfg.storage.max_file_bytes, 536870912);
  EXPECT_EQ(cfg.storage.max_publish_bytes, 1073741824);
  EXPECT_EQ(cfg.ci.issuers, std::vector<std::string>{kGitLabIssuer});
  EXPECT_EQ(cfg.ci.audience, "http://127.0.0.1:8080");
  EXPECT_EQ(cfg.s3.region, "us-east-1");
  EXPECT_FALSE(cfg.s3.Enabled());
  EXPECT_TRUE(Validate(cfg));
}

TEST(Load, FileThenEnvironment) {
  TempDir dir;
  WriteFile(dir / "c.yaml",
            "server:\n  port: 9090\n  public_url: https://rel.example.com/\n"
            "signing:\n  root_keys: [\"" + kKey + "\"]\n  manifest_ttl: 720h\n"
            "ci:\n  issuers:\n    - https://gitlab.example.com/\n"
            "unknown:\n  key: 1\ndebug: true\n");
  auto cfg = Load(dir / "c.yaml", {{"DOVRANE_SERVER_PORT", "7070"},
                                   {"DOVRANE_STORAGE_MAX_FILE_BYTES", "1000"},
                                   {"DOVRANE_S3_USE_PATH_STYLE", "1"},
                                   {"DOVRANE_NOT_A_KEY", "ignored"},
                                   {"DOVRANE_URL", "https://client-only"},
                                   {"OTHER_SERVER_PORT", "1"}})
                 .value();
  EXPECT_EQ(cfg.server.port, 7070);
  EXPECT_EQ(cfg.server.public_url, "https://rel.example.com/");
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
    EXPECT_EQ(cfg.signing.root_keys.size(), 3u) << Quote(sep);
  }
  auto cfg = Load("", {{"DOVRANE_CI_ISSUERS", "https://a.example https://b.example"}}).value();
  EXPECT_EQ(cfg.ci.issuers, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(Load, Failures) {
  TempDir dir;
  auto missing = Load(dir / "none.yaml", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "config " + (dir / "none.yaml") + ": open " + (dir / "none.yaml") +
                ": No such file or directory");
  WriteFile(dir / "bad.yaml", "server: [unclosed\n");
  auto bad = Load(dir / "bad.yaml", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("config " + (dir / "bad.yaml") + ": yaml: ", 0), 0u)
      << bad.error().message();
  auto port = Load("", {{"DOVRANE_SERVER_PORT", "eighty"}});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), R"(server.port: strconv.ParseInt: parsing "eighty": invalid syntax)");
  auto ttl = Load("", {{"DOVRANE_SIGNING_MANIFEST_TTL", "1d"}});
  ASSERT_FALSE(ttl);
  EXPECT_EQ(ttl.error().message(), R"(signing.manifest_ttl: time: unknown unit "d" in duration "1d")");
}

TEST(Validate, Messages) {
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
  };
  for (auto& c : cases) {
    auto cfg = Load("", c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    Status s = Validate(*cfg);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace dovrane::config
