// A mixed workload against a running `dovrane serve`, for bench/mixed_load.sh:
// update checks, whole and ranged downloads, listings and pages from
// anonymous and token callers, paced at a total request rate, while a
// publisher thread publishes a version every few seconds and promotes it to
// stable. Every answer is checked (status, and the bytes of every download
// against the file as first fetched and hashed), so "no errors" means the
// server answered each request exactly as it should. Each sampling interval
// the server's open file descriptors (/proc/PID/fd), threads and resident
// memory (/proc/PID/status) are recorded; the table at the end shows them
// with the requests done, then p50/p99 per request kind.
//
//   mixed_load_tool --url <base> --pid <server pid> --key <app .key file>
//                   --read-token <token of the token app> --publish-token <token of both apps>
//                   [--seconds 300] [--sample-every 60] [--clients 16] [--rate 1000]
//                   [--publish-every 3] [--public-app pub] [--token-app priv]
//
// The apps must exist with versions 1.x of files of several sizes, stable on
// the newest; publications are 2.<n>.0 of three 64 KiB files. Exits 1 when
// any request failed.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/http.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "util/encoding.h"
#include "util/time.h"

namespace {

using namespace dovrane;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Exit status 2 marks a setup or usage failure, kept apart from status 1, which Run returns when
// any request got a wrong answer.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mixed_load_tool: %s\n", what.c_str());
  std::exit(2);
}

// Any flag not given keeps the default written here; parse overwrites fields in place through
// pointers to them.
struct Options {
  std::string url, key, readToken, publishToken, publicApp = "pub", tokenApp = "priv";
  int pid = 0, seconds = 300, sampleEvery = 60, clients = 16, rate = 1000, publishEvery = 3;
};

// Flags come in pairs, flag then value. A trailing flag with no value, or an unknown flag, stops
// the program. Numbers go through atoi, so a non-numeric value becomes 0 and is then rejected by
// the positivity check below.
Options parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> text{{"--url", &o.url},
                                           {"--key", &o.key},
                                           {"--read-token", &o.readToken},
                                           {"--publish-token", &o.publishToken},
                                           {"--public-app", &o.publicApp},
                                           {"--token-app", &o.tokenApp}};
  std::map<std::string, int*> number{{"--pid", &o.pid},         {"--seconds", &o.seconds},
                                     {"--sample-every", &o.sampleEvery},
                                     {"--clients", &o.clients}, {"--rate", &o.rate},
                                     {"--publish-every", &o.publishEvery}};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) die(std::string("no value after ") + argv[i]);
    if (auto t = text.find(argv[i]); t != text.end()) *t->second = argv[i + 1];
    else if (auto n = number.find(argv[i]); n != number.end()) *n->second = std::atoi(argv[i + 1]);
    else die(std::string("unknown flag ") + argv[i]);
  }
  // The required flags are checked only after the whole command line is read, so they may appear
  // in any order.
  if (o.url.empty() || o.key.empty() || o.readToken.empty() || o.publishToken.empty() || o.pid <= 0)
    die("--url, --pid, --key, --read-token and --publish-token are required");
  if (o.seconds <= 0 || o.sampleEvery <= 0 || o.clients <= 0 || o.rate <= 0 || o.publishEvery <= 0)
    die("durations, --clients and --rate must be positive");
  return o;
}

// A small file whole (a key, /proc/PID/status); nullopt when unreadable.
std::optional<std::string> slurp(const std::string& path) {
  // Binary mode, so the key and status texts come back byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// EVP_Digest writes the 32-byte SHA-256 into md and its length into len. The hex text is compared
// as a string with the "sha256" fields of the app listing in LoadCatalogue.
std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// The request kinds, reported in this order.
enum Kind { kCheck, kCheckToken, kDownload, kDownloadToken, kRange, kApps, kApp, kPage, kPageToken,
            // kKinds is the count of kinds and sizes every per-kind array below.
            kPublish, kPromote, kKinds };
// Indexed by Kind, so the names must stay in the enum's order.
constexpr const char* kKindNames[kKinds] = {"check",  "check+token", "download", "download+token",
                                            "range",  "apps",        "app",      "page",
                                            "page+token", "publish", "promote"};

// Latencies per kind, one set per thread, merged at the end.
struct Samples {
  // Each thread pushes only into its own Samples, so no lock is needed until report merges them
  // after every thread has joined.
  std::vector<float> ms[kKinds];
};

// app decides which token a download of this file needs; bytes is the reference content every
// later download is compared with.
struct Stored {
  std::string app, url, bytes;
};

class Load {
 public:
  // The key is read and parsed before any traffic, so a bad key stops the run at once. It signs
  // the sums and manifests in publishOne.
  explicit Load(Options o) : o_(std::move(o)) {
    auto key = slurp(o_.key);
    if (!key) die("cannot read " + o_.key);
    auto k = signing::ParseSecretKey(*key);
    if (!k) die(k.error().message());
    key_ = *k;
  }

  // The files of every version of both apps, fetched once and checked
  // against their listed digests: the reference for every download after.
  void LoadCatalogue() {
    // The public app is asked with no token and the token app with the read token, as tokenFor
    // decides.
    for (const std::string& app : {o_.publicApp, o_.tokenApp}) {
      auto r = fetch("GET", o_.url + "/api/v1/apps/" + app, tokenFor(app), "", "");
      if (!r || r->status != 200) die("cannot read app " + app + ": " + describe(r));
      const Json doc = Json::parse(r->body);
      for (const Json& v : doc.at("versions"))
        for (const Json& f : v.at("files")) {
          Stored s{app, f.at("url").get<std::string>(), ""};
          // Catalogue downloads raise the size cap handed to client::Fetch to 64 MiB (64 << 20),
          // above the 4 MiB default that timed requests use.
          auto got = fetch("GET", s.url, tokenFor(app), "", "", 64 << 20);
          if (!got || got->status != 200) die("cannot download " + s.url + ": " + describe(got));
          if (sha256Hex(got->body) != f.at("sha256").get<std::string>())
            die(s.url + " does not match its listed SHA-256");
          s.bytes = std::move(got->body);
          (app == o_.publicApp ? public_ : private_).push_back(std::move(s));
        }
    }
    // Both lists must be nonempty because clients pick files with rng() % size.
    if (public_.empty() || private_.empty()) die("both apps need files");
  }

  // Starts the clients and the publisher against one shared deadline, samples the server from this
  // thread meanwhile, then joins everything before printing the tables.
  int Run() {
    std::vector<std::thread> threads;
    // One Samples per client plus one more, the last, for the publisher thread. The vector is not
    // resized afterwards, so the references handed to the threads stay valid.
    std::vector<Samples> samples(o_.clients + 1);
    start_ = Clock::now();
    const auto end = start_ + std::chrono::seconds(o_.seconds);
    for (int i = 0; i < o_.clients; ++i)
      threads.emplace_back([&, i] { client(i, end, samples[i]); });
    threads.emplace_back([&] { publisher(end, samples[o_.clients]); });

    std::vector<std::string> table;
    // A row at second 0 is taken before the threads have done much, as a baseline.
    table.push_back(sampleRow(0));
    // Rows fall at multiples of --sample-every up to --seconds: with 300 and 60 they are at 0, 60,
    // 120, 180, 240 and 300; with 100 and 60 only at 0 and 60.
    for (int k = 1; start_ + std::chrono::seconds(k * o_.sampleEvery) <= end; ++k) {
      std::this_thread::sleep_until(start_ + std::chrono::seconds(k * o_.sampleEvery));
      table.push_back(sampleRow(k * o_.sampleEvery));
    }
    // Joining first makes the counters final and stops any further writes to firstErrors_ before
    // report reads it.
    for (auto& t : threads) t.join();

    std::printf("\n%8s %8s %8s %9s %10s %7s\n", "second", "fds", "threads", "RSS MiB", "requests",
                "errors");
    for (const std::string& row : table) std::printf("%s\n", row.c_str());
    report(samples);
    return errors_.load() == 0 ? 0 : 1;
  }

 private:
  Options o_;
  signing::SecretKey key_;
  std::vector<Stored> public_, private_;
  Clock::time_point start_;
  // done_ counts every timed request, failed or not; errors_ counts failures in total and failed_
  // per kind. They are atomics because every thread updates them.
  std::atomic<int64_t> done_{0}, errors_{0};
  std::atomic<int64_t> failed_[kKinds]{};
  // Guards firstErrors_ only; the counters need no lock.
  std::mutex mu_;
  std::vector<std::string> firstErrors_;

  // An empty token makes fetch send no Authorization header, so the public app is always asked
  // anonymously.
  std::string tokenFor(const std::string& app) const {
    return app == o_.tokenApp ? o_.readToken : "";
  }

  // A transport error gives its message; otherwise the status and at most the first 200 bytes of
  // the body.
  static std::string describe(const Result<client::Reply>& r) {
    if (!r) return r.error().message();
    return "status " + std::to_string(r->status) + ": " + r->body.substr(0, 200);
  }

  // Static and free of Load's state, so every thread can call it at once. cap is handed to
  // client::Fetch unchanged.
  static Result<client::Reply> fetch(const std::string& method, const std::string& url,
                                     const std::string& token, const std::string& contentType,
                                     std::string body, size_t cap = 4 << 20,
                                     const client::Headers& extra = {}) {
    client::Request req;
    req.method = method;
    req.url = url;
    req.timeout = std::chrono::seconds(60);
    req.headers = extra;
    // The Bearer header is added after the extra headers, only when there is a token.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    // b owns the request body and req.body only points at it; as a local it lives until Fetch has
    // returned.
    std::unique_ptr<client::Body> b;
    // A body is sent only when a content type is given; otherwise the body argument is dropped.
    if (!contentType.empty()) {
      req.headers.emplace_back("Content-Type", contentType);
      b = client::MemoryBody(std::move(body));
      req.body = b.get();
    }
    return client::Fetch(req, cap);
  }

  // The counters are updated outside the lock; only the first 10 messages are kept, so a run with
  // many failures keeps the report short.
  void fail(Kind k, const std::string& what) {
    errors_++;
    failed_[k]++;
    std::lock_guard g(mu_);
    if (firstErrors_.size() < 10) firstErrors_.push_back(std::string(kKindNames[k]) + ": " + what);
  }

  // One timed request; false (and counted) when the answer is not the one
  // expected.
  using Check = std::function<std::string(const client::Reply&)>;
  // The latency is recorded before the answer is checked, so transport failures and wrong answers
  // still count in done_ and in the percentiles. A Check returns an empty string for a right
  // answer, otherwise the reason.
  void timed(Samples& out, Kind k, const Check& check, const std::string& method, const std::string& url,
             const std::string& token, const client::Headers& extra = {},
             const std::string& contentType = "", std::string body = "") {
    auto t0 = Clock::now();
    auto r = fetch(method, url, token, contentType, std::move(body), 4 << 20, extra);
    auto ms = std::chrono::duration<float, std::milli>(Clock::now() - t0).count();
    out.ms[k].push_back(ms);
    done_++;
    // A transport failure skips the check, since there is no reply to look at.
    if (!r) return fail(k, url + ": " + r.error().message());
    if (std::string why = check(*r); !why.empty()) fail(k, url + ": " + why);
  }

  // The status, with a body unless it is 204.
  static Check wantStatus(int status) {
    // For any status other than 204, an empty body counts as a wrong answer; with 204 the body is
    // not looked at.
    return [status](const client::Reply& r) -> std::string {
      if (r.status == status && (status == 204 || !r.body.empty())) return "";
      return "status " + std::to_string(r.status) + " (want " + std::to_string(status) +
             "): " + r.body.substr(0, 200);
    };
  }

  // Each client sends one request per interval of clients/rate seconds: 16 clients at a rate of
  // 1000 give 16 ms each, 1000 requests a second in all.
  void client(int id, Clock::time_point end, Samples& out) {
    // Seeded from the id, so the clients follow different sequences that repeat from run to run.
    std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919 + 17);
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(o_.clients) / o_.rate));
    // Spread the clients' first requests over one interval.
    auto next = start_ + every * id / o_.clients;
    // Weights out of 100: checks most, then downloads, then listings.
    static constexpr std::pair<Kind, int> kMix[] = {
        {kCheck, 30}, {kCheckToken, 15}, {kDownload, 10}, {kDownloadToken, 5}, {kRange, 15},
        {kApps, 5},   {kApp, 7},         {kPage, 8},      {kPageToken, 5}};
    const std::string check = o_.url + "/api/v1/check?channel=stable&platform=linux-amd64&app=";
    while (true) {
      std::this_thread::sleep_until(next);
      // The deadline is checked after waking, so no request starts at or after end.
      if (Clock::now() >= end) return;
      // Keeps the schedule no more than one interval behind the clock, so after a slow request the
      // client catches up by about one request instead of firing a burst for every missed slot.
      next = std::max(next + every, Clock::now() - every);
      // The roll walks the weights, which sum to 100: a roll of 50 passes kCheck (50-30=20) and
      // kCheckToken (20-15=5), then 5 < 10 picks kDownload.
      int roll = static_cast<int>(rng() % 100);
      Kind k = kCheck;
      for (auto [kind, weight] : kMix) {
        if (roll < weight) {
          k = kind;
          break;
        }
        roll -= weight;
      }
      // kPublish and kPromote are not in kMix; they come only from the publisher thread.
      switch (k) {
        case kCheck:
        case kCheckToken: {
          // From 1.0.0 something is always newer; from 99.0.0 nothing is.
          const std::string& app = k == kCheck ? o_.publicApp : o_.tokenApp;
          // Half the checks ask from 1.0.0 and want 200 with a body; the other half ask from
          // 99.0.0 and want 204.
          bool newer = rng() % 2;
          timed(out, k, wantStatus(newer ? 200 : 204), "GET", check + app + "&current=" + (newer ? "1.0.0" : "99.0.0"), tokenFor(app));
          break;
        }
        case kDownload:
        case kDownloadToken: {
          const auto& files = k == kDownload ? public_ : private_;
          // f refers into a list that is never changed after LoadCatalogue, so the check lambda
          // may hold it by reference.
          const Stored& f = files[rng() % files.size()];
          timed(out, k, [&f](const client::Reply& r) -> std::string {
            if (r.status != 200) return "status " + std::to_string(r.status);
            return r.body == f.bytes ? "" : "the bytes differ from the stored file";
          }, "GET", f.url, tokenFor(f.app));
          break;
        }
        case kRange: {
          const Stored& f = public_[rng() % public_.size()];
          // from is any offset and to lies at most 65535 bytes past it, clipped to the last byte.
          // The Range header is inclusive at both ends, so a 100000-byte file with from 99990
          // expects the 10 bytes 99990..99999.
          size_t from = rng() % f.bytes.size();
          size_t to = std::min(f.bytes.size() - 1, from + rng() % (64 << 10));
          timed(out, k, [&f, from, to](const client::Reply& r) -> std::string {
            if (r.status != 206) return "status " + std::to_string(r.status) + " (want 206)";
            return r.body == f.bytes.substr(from, to - from + 1) ? "" : "the range's bytes differ";
          }, "GET", f.url, "", {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
          break;
        }
        case kApps:
          // Listings and pages are checked only for status 200 with a nonempty body.
          timed(out, k, wantStatus(200), "GET", o_.url + "/api/v1/apps", "");
          break;
        case kApp:
          timed(out, k, wantStatus(200), "GET", o_.url + "/api/v1/apps/" + o_.publicApp, "");
          break;
        case kPage:
          timed(out, k, wantStatus(200), "GET", o_.url + "/" + o_.publicApp + "/", "");
          break;
        case kPageToken:
          // The token app's page is asked with the read token.
          timed(out, k, wantStatus(200), "GET", o_.url + "/" + o_.tokenApp + "/", o_.readToken);
          break;
        default:
          break;
      }
    }
  }

  // A publication of version 2.<n>.0 to the public app, then its promotion
  // to stable: the draft, signed here as CI signs it, and the move.
  void publishOne(int n, Samples& out) {
    const std::string version = "2." + std::to_string(n) + ".0";
    // The boundary carries n, so each publication's form has its own.
    const std::string boundary = "mixedloadboundary" + std::to_string(n);
    std::vector<signing::SumsEntry> sums;
    std::string files, meta = "[";
    // Seeded with n, so each version's file contents differ from the others and are the same on
    // every run.
    std::mt19937_64 rng(static_cast<uint64_t>(n));
    const char* platforms[] = {"linux-amd64", "linux-arm64", "linux-riscv64"};
    for (int i = 0; i < 3; ++i) {
      std::string name = "tool-" + version + "-" + platforms[i] + ".bin";
      // 64 KiB per file, filled with random bytes.
      std::string bytes(64 << 10, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      // Each file's name and hex digest go into the sums text that is signed below.
      sums.push_back({name, sha256Hex(bytes)});
      meta += std::string(i ? "," : "") + R"({"name":")" + name + R"(","platform":")" +
              platforms[i] + R"(","format":"bin"})";
      files += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    }
    meta += "]";
    // The same sums text is signed and sent as the "sums" field, so the signature covers exactly
    // the bytes sent.
    const std::string sumsText = signing::Sums(sums);
    // One timestamp serves both the sums signature and the manifest signature.
    const Time now = SystemNow();
    auto field = [&](const std::string& name, const std::string& value) {
      return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
             value + "\r\n";
    };
    // The text fields come first, then the three file parts, then the closing delimiter
    // "--boundary--".
    std::string form = field("version", version) + field("meta", meta) + field("sums", sumsText) +
                       field("sums_signature", signing::Sign(key_, sumsText, now)) + files + "--" +
                       boundary + "--\r\n";
    const std::string api = o_.url + "/api/v1/apps/" + o_.publicApp;
    // Set inside the check, so a failed publication, already counted under kPublish, skips the
    // promotion.
    bool published = false;
    timed(out, kPublish, [&](const client::Reply& r) -> std::string {
      published = r.status == 201;
      return published ? "" : "status " + std::to_string(r.status) + ": " + r.body.substr(0, 200);
    }, "POST", api + "/versions", o_.publishToken, {}, "multipart/form-data; boundary=" + boundary,
          std::move(form));
    if (!published) return;

    // The draft request is not timed; its failures are counted under kPromote.
    auto draft = fetch("POST", api + "/channels/stable/draft", o_.publishToken, "application/json",
                       Json{{"version", version}}.dump());
    if (!draft || draft->status != 200) return fail(kPromote, "draft " + version + ": " + describe(draft));
    // The manifest arrives as base64: the decoded bytes are signed, while the base64 text itself
    // is sent back in the move.
    std::string b64 = Json::parse(draft->body).at("manifest").get<std::string>();
    auto manifest = Base64Decode(b64);
    if (!manifest) return fail(kPromote, "draft " + version + ": " + manifest.error().message());
    Json move{{"manifest", b64}, {"signature", signing::Sign(key_, *manifest, now)}};
    // Only the move to stable is timed as kPromote.
    timed(out, kPromote, wantStatus(200), "PUT", api + "/channels/stable", o_.publishToken, {},
          "application/json", move.dump());
  }

  // The nth publication is due at start + n * publishEvery: with 3 and a 300 s run that is n = 1
  // to 99, since 300 s is not before end. A publication that overruns its slot makes the next one
  // start at once.
  void publisher(Clock::time_point end, Samples& out) {
    for (int n = 1;; ++n) {
      auto at = start_ + std::chrono::seconds(n * o_.publishEvery);
      if (at >= end) return;
      std::this_thread::sleep_until(at);
      publishOne(n, out);
    }
  }

  // If /proc/PID/fd cannot be listed the count stops, showing 0; threads and RSS stay -1 when the
  // status file cannot be read.
  std::string sampleRow(int second) {
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(o_.pid);
    std::error_code ec;
    int fds = 0;
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++fds;
    long threads = -1, rssKiB = -1;
    if (auto status = slurp(proc + "/status"); status) {
      for (std::string_view rest = *status; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // The numbers follow the labels ("Threads:" is 8 characters, "VmRSS:" 6); atol skips the
        // spaces before them, and VmRSS is in KiB.
        if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
        if (line.starts_with("VmRSS:")) rssKiB = std::atol(line.c_str() + 6);
      }
    }
    char row[128];
    std::snprintf(row, sizeof row, "%8d %8d %8ld %9.1f %10lld %7lld", second, fds, threads,
                  static_cast<double>(rssKiB) / 1024, static_cast<long long>(done_.load()),
                  static_cast<long long>(errors_.load()));
    return row;
  }

  // Each kind's latencies are merged from every thread and sorted; kinds with no requests get no
  // row.
  void report(std::vector<Samples>& samples) {
    std::printf("\n%-15s %9s %8s %9s %9s %9s\n", "kind", "requests", "errors", "p50 ms", "p99 ms",
                "max ms");
    for (int k = 0; k < kKinds; ++k) {
      std::vector<float> all;
      for (Samples& s : samples) all.insert(all.end(), s.ms[k].begin(), s.ms[k].end());
      if (all.empty()) continue;
      std::sort(all.begin(), all.end());
      // The index is floor(q * n), clipped to the last sample: with 200 samples, p50 is sample 100
      // and p99 sample 198.
      auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
      std::printf("%-15s %9zu %8lld %9.2f %9.2f %9.2f\n", kKindNames[k], all.size(),
                  static_cast<long long>(failed_[k].load()), at(0.50), at(0.99), all.back());
    }
    std::printf("\n%lld requests in %d s, %lld errors\n", static_cast<long long>(done_.load()),
                o_.seconds, static_cast<long long>(errors_.load()));
    // Read without the lock, since every writer has joined.
    for (const std::string& e : firstErrors_) std::printf("  %s\n", e.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  Load load(parse(argc, argv));
  load.LoadCatalogue();
  return load.Run();
}
