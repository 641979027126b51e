/*
 * Starts the S3-speaking peer as a child node process and gives tests its endpoint, store settings
 * and fresh buckets. Start checks that the peer's packages are installed and forks with pipes on
 * the child's stdin and stdout, sending its stderr to a file in the peer's temporary directory. It
 * then waits for one JSON line that names the endpoint. The destructor closes the child's stdin,
 * sends SIGTERM and reaps the child, so a failed Start that drops its half-built peer also stops
 * the child. SharedPeer keeps one peer for the whole executable, and S3ErrorXml builds S3-style
 * error bodies.
 */
#include "s3_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "storage/s3/client.h"
#include "util/strings.h"

namespace dovrane::testing {

std::unique_ptr<S3Peer> S3Peer::Start(const Options& opts, std::string* why) {
  std::string peers = std::string(DOVRANE_SOURCE_DIR) + "/tests/peers";
  // Both packages must exist under tests/peers; otherwise nothing is started and *why names the
  // install script.
  if (!std::filesystem::exists(peers + "/node_modules/s3rver") ||
      !std::filesystem::exists(peers + "/node_modules/@smithy/signature-v4")) {
    *why = "the S3 test peers are not installed: run scripts/test-peers.sh";
    return nullptr;
  }
  std::unique_ptr<S3Peer> p(new S3Peer);
  // s3rver's continuation tokens are DES-encrypted, which OpenSSL 3 keeps
  // in its legacy provider: without it every second listing page fails.
  std::vector<std::string> args = {"node", "--openssl-legacy-provider", peers + "/s3-checker.js", "--dir",
                                   p->dir_.path().string(),
                                   "--conditional", opts.conditional};
  args.push_back("--key");
  args.push_back(std::string(kPeerAccessKey) + ":" + kPeerSecret);
  args.push_back("--key");
  args.push_back(std::string(kPeerTempKey) + ":" + kPeerTempSecret + ":" + kPeerTempToken);
  for (auto& b : opts.buckets) {
    args.push_back("--bucket");
    args.push_back(b);
  }
  // O_CLOEXEC shuts all four pipe ends in the child at exec. The dup2 copies on descriptors 0 and
  // 1 do not carry the flag, so only those reach node.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  std::string errPath = p->dir_ / "checker.err";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    // Reached only if execvp fails; _exit skips the parent's atexit handlers and stdio buffers
    // that the forked child inherited.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  p->pid_ = pid;
  // The write end of the child's stdin stays open for the peer's whole life; the destructor closes
  // it, which gives the child end-of-file.
  p->stdinFd_ = in[1];
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in 200 ms slices for up to 30 s until a newline arrives. A poll timeout just loops,
  // while a read of 0 or an error (the child closed stdout or exited) ends the wait early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(out[0]);
  // Parses only the first line, with exceptions off: a missing, partial or non-JSON line yields a
  // discarded value instead of throwing.
  auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (j.is_discarded() || !j.contains("endpoint")) {
    *why = "the S3 peer did not start: " + ReadFile(errPath);
    return nullptr;
  }
  p->endpoint_ = j["endpoint"].get<std::string>();
  return p;
}

S3Peer::~S3Peer() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

int S3Peer::port() const { return std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1)); }

S3Settings S3Peer::Settings(const std::string& bucket) const {
  S3Settings s;
  s.endpoint = endpoint_;
  s.region = "us-east-1";
  s.bucket = bucket;
  s.accessKey = kPeerAccessKey;
  s.secretKey = kPeerSecret;
  s.usePathStyle = true;
  return s;
}

std::string S3Peer::NewBucket() {
  // seq_ is incremented before use, so names run bucket-1, bucket-2 and so on, unique for this
  // peer.
  std::string name = "bucket-" + std::to_string(++seq_);
  storage::s3::ClientConfig cfg;
  cfg.endpoint = endpoint_;
  cfg.pathStyle = true;
  cfg.credentials = storage::s3::StaticCredentials(kPeerAccessKey, kPeerSecret);
  auto c = storage::s3::Client::Make(cfg);
  // An empty name comes back here without failing the test; only a CreateBucket error is reported.
  if (!c) return "";
  auto st = (*c)->CreateBucket(name);
  if (!st) {
    ADD_FAILURE() << "create bucket: " << st.error().message();
    return "";
  }
  return name;
}

S3Peer* SharedPeer() {
  static std::string why;
  // The function-local static is initialised once. A failed start is not retried: every later call
  // fails its own test with the same reason.
  static std::unique_ptr<S3Peer> peer = S3Peer::Start({}, &why);
  if (!peer) ADD_FAILURE() << why;
  return peer.get();
}

// code and message are inserted verbatim without XML escaping, so callers must pass text that is
// already XML-safe.
std::string S3ErrorXml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>standin-1</RequestId></Error>";
}

}  // namespace dovrane::testing
