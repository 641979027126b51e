// The fault suite's catalogue: keys made with the real binary (a root key
// signing keys.json, an app key named in it), the app "demo" with a publish
// token, a `dovrane serve` child that can be killed and started again on the
// same port, database and store, publications and channel moves sent over
// HTTP exactly as a CI job sends them, and the invariants a catalogue must
// keep whatever moment the server died at.
//
// Not thread-safe: one fixture per test; a Server may be signalled from
// another thread while its owner waits on a request.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e/access_cli.h"
#include "signing/secret_key.h"
#include "support/http_client_test_helper.h"
#include "support/testing.h"

namespace dovrane::testing::faults {

// A `dovrane serve` child, optionally started through a launcher (such as
// `unshare -rm sh -c '... exec "$0" serve'`) that ends by exec'ing the binary
// itself, so the pid is the server's.
class Server {
 public:
  Server(const std::map<std::string, std::string>& env, const std::string& cwd,
         const std::vector<std::string>& launcher = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGKILL, then waits for the process to be gone. Safe from another thread.
  void Kill();
  pid_t Pid() const { return pid_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::atomic<bool> reaped_{false};
  std::string logPath_;
  size_t logStart_ = 0;
};

struct Upload {
  std::string name, platform, format, content;
};

// n bytes of the generator's output, for files no two of which are alike.
std::string RandomBytes(std::mt19937_64& rng, size_t n);
// The last line of a text (the key line of a minisign key file).
std::string LastLine(const std::string& text);

// A multipart/form-data body as curl -F builds it.
std::string PublishForm(const std::string& version, const std::vector<Upload>& files,
                        const std::string& sums, const std::string& signature);
// The Content-Type of PublishForm's bodies.
std::string PublishContentType();
// The form of a publication of files as version, its SHA256SUMS signed with key.
std::string SignedPublicationForm(const signing::SecretKey& key, const std::string& version,
                                  const std::vector<Upload>& files);
// The body of the PUT that promotes a draft: the manifest of the draft
// answer (a ManifestDraft) signed with key; empty when it holds none.
std::string SignedPromotion(const signing::SecretKey& key, const std::string& draftAnswer);

// The catalogue and its server.
class Catalogue {
 public:
  // serverEnv entries are added to the server's environment (a launcher and
  // other stores come in through them).
  explicit Catalogue(std::map<std::string, std::string> serverEnv = {},
                     std::vector<std::string> launcher = {});

  // Starts the server (again); fails the test when it does not listen.
  bool Start();
  // kill -9 of the running server.
  void Kill();
  Server& Srv() { return *server_; }

  // The signed form of a publication of files as version.
  std::string SignedPublication(const std::string& version, const std::vector<Upload>& files) const;
  std::optional<RawResponse> Publish(const std::string& form) const;
  // The draft of channel "stable" for version, signed with the app key:
  // the body of the PUT that promotes it; empty when the draft failed.
  // rollout: a share of devices below 100 drafts a staged rollout.
  std::string SignedDraft(const std::string& version, std::string* failure = nullptr,
                          int64_t rollout = 100) const;
  std::optional<RawResponse> Promote(const std::string& body) const;

  // `ci publish` / `ci promote` of the real binary as a job with the
  // publish token runs them.
  ProcResult CIPublish(const std::string& version, const std::vector<std::string>& files) const;
  ProcResult CIPromote(const std::string& version) const;

  // Everything wrong with the catalogue: the database's integrity check,
  // versions without their file rows or blobs or signature, events without
  // their version and versions without their event, channels whose manifest
  // objects are missing or describe another serial or version, channel
  // serials that differ from the number of their move events. The
  // database is opened as another process would open it.
  std::vector<std::string> Problems(size_t filesPerVersion) const;
  // One number out of the database.
  int64_t Count(const std::string& sql) const;

  const AdminCLI& CLI() const { return cli_; }
  const std::string& Url() const { return url_; }
  const std::string& PublishToken() const { return token_; }
  std::string StoreDir() const { return cli_.Dir() / "objects"; }
  std::string SpoolDir() const { return cli_.Dir() / "spool"; }
  // Entries of the server's temporary directory.
  std::vector<std::string> SpoolLeft() const;
  std::map<std::string, std::string> ServerEnv() const;

 private:
  // DOVRANE_SIGNING_LOG_KEY of the server's environment, or "".
  std::string logKey() const;
  using RowsFn = std::function<std::vector<std::vector<std::string>>(const std::string& sql)>;
  void logProblems(const RowsFn& rows, std::vector<std::string>& p) const;
  std::map<std::string, std::string> jobEnv() const;

  AdminCLI cli_;
  std::map<std::string, std::string> extraEnv_;
  std::vector<std::string> launcher_;
  std::string rootPub_, url_, token_;
  signing::SecretKey appKey_;
  std::string appKeyText_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace dovrane::testing::faults
