// Admin command: import. Brings an nginx autoindex folder of Linux release
// files into an app, oldest version first: every file is downloaded into a
// scratch directory, checked against its "<name>.sha256" and published
// unsigned through the service with the command-line actor, dated by its
// earliest listing time. Versions the app has are skipped, so a re-run
// continues where an earlier one stopped.
//
// A version is published only once every one of its files is in and
// checked, so a folder that fails halfway leaves nothing of that version in
// the catalogue. Listing names never become local file names: the scratch
// files are numbered, and a name is fetched only after it passed the
// service's file-name rule.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>

#include "cli/command.h"
#include "cli/env.h"
#include "cli/import_listing.h"
#include "cli/progress.h"
#include "client/http.h"
#include "protocol/request.h"
#include "service/errors.h"
#include "service/publish_input.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/quote.h"
#include "util/spool.h"
#include "util/strings.h"

namespace dovrane::cli {
namespace {

using namespace std::chrono_literals;

// Listings and checksum files are read whole; a longer body is an error,
// since a listing cut short would publish versions without some of their
// files, for good.
constexpr size_t kBodyCap = 16 << 20;
constexpr Duration kRequestLimit = 10min;
constexpr size_t kCopyChunk = 256 << 10;

// ---------------------------------------------------------------------------
// HTTP: plain GETs, redirects followed, 10 minutes each.

// A GET that answered 200, its body not read yet.
Result<std::unique_ptr<client::Response>> get200(const std::string& url) {
  client::Request r;
  r.url = url;
  r.timeout = kRequestLimit;
  r.followRedirects = true;
  DOVRANE_ASSIGN(auto resp, client::Open(r));
  if (resp->StatusCode() != 200) {
    int code = resp->StatusCode();
    resp->Close();
    return Failf("GET {}: {}", url, server::StatusLine(code));
  }
  return resp;
}

Error bodyError(const Error& e, const std::string& url) {
  return e.Wrap(fmt::format("Get {}", Quote(url)));
}

Result<std::string> httpGet(const std::string& url) {
  DOVRANE_ASSIGN(auto resp, get200(url));
  std::string out;
  char buf[64 << 10];
  while (true) {
    auto n = resp->Read(buf, sizeof buf);
    if (!n) {
      resp->Close();
      return Fail(bodyError(n.error(), url));
    }
    if (*n == 0) break;
    if (out.size() + *n > kBodyCap) {
      resp->Close();
      return Failf("GET {}: the body is longer than {} bytes", url, kBodyCap);
    }
    out.append(buf, *n);
  }
  resp->Close();
  return out;
}

// The first word of a checksum file (white space separates words).
std::string_view firstWord(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == text.npos) return {};
  size_t e = text.find_first_of(kSpace, b);
  return text.substr(b, e == text.npos ? text.npos : e - b);
}

// ---------------------------------------------------------------------------
// The scratch directory of one version, removed on every path: by the
// destructor, and by a handler when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends
// the process first. Its files are "0", "1", ..., so the handler can name
// them with nothing but async-signal-safe calls, beside its lock file
// (util/spool.h): held while the import runs, so that a server starting
// beside sweeps the directory only once a kill -9 left it behind.

char gScratch[PATH_MAX];
volatile sig_atomic_t gScratchLen = 0;  // 0: no directory to remove
volatile sig_atomic_t gScratchFiles = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void removeScratchAndDie(int sig) {
  size_t len = static_cast<size_t>(gScratchLen);
  if (len > 0) {
    char path[PATH_MAX + 24];
    std::memcpy(path, gScratch, len);
    path[len] = '/';
    for (int i = 0; i < gScratchFiles; ++i) {
      char digitsRev[16];
      int n = 0;
      for (int v = i; n == 0 || v > 0; v /= 10) digitsRev[n++] = static_cast<char>('0' + v % 10);
      for (int k = 0; k < n; ++k) path[len + 1 + k] = digitsRev[n - 1 - k];
      path[len + 1 + n] = '\0';
      ::unlink(path);
    }
    std::memcpy(path + len + 1, kSpoolLockName, sizeof kSpoolLockName);
    ::unlink(path);
    ::rmdir(gScratch);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    SignalsHeld held;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    gScratchLen = 0;
    gScratchFiles = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }

  // "import-" and a random suffix in the system's temporary directory.
  Status Open() {
    std::string pattern = TempDirectory() + "/" + kImportSpoolPrefix + "XXXXXX";
    if (pattern.size() + sizeof kSpoolLockName + 1 >= sizeof gScratch)
      return Failf("temporary directory {}: name too long", pattern);
    SignalsHeld held;
    if (!::mkdtemp(pattern.data())) return Fail(SysError("mkdtemp", pattern, errno));
    auto lock = LockSpoolDir(pattern);
    if (!lock) {
      ::rmdir(pattern.c_str());
      return Fail(lock.error());
    }
    lock_ = std::move(*lock);
    path_ = pattern;
    std::memcpy(gScratch, path_.c_str(), path_.size() + 1);
    gScratchLen = static_cast<sig_atomic_t>(path_.size());
    gScratchFiles = 0;
    struct sigaction sa {};
    sa.sa_handler = removeScratchAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    return Ok();
  }

  // The file for the version's i-th file, known to the handler before it
  // exists. Created with 0666 less the umask, inside a 0700 directory.
  Result<FilePtr> Create(size_t i) {
    SignalsHeld held;
    gScratchFiles = static_cast<sig_atomic_t>(i + 1);
    return CreateNew(Path(i), 0666);
  }
  std::string Path(size_t i) const { return path_ + "/" + std::to_string(i); }

 private:
  std::string path_;
  FilePtr lock_;  // closed after the directory is removed
  struct sigaction old_[std::size(kSignals)];
};

Error importTooLarge(const std::string& url, int64_t maxBytes) {
  return Error(fmt::format("GET {}: the body is longer than {} bytes (storage.max_file_bytes)", url, maxBytes));
}

// Streams a successful GET into the scratch file while hashing it; returns
// the SHA-256 in lower-case hex. A copy failure is reported before a close
// failure. A body longer than maxBytes, which the service would refuse, is
// refused as soon as it passes that size.
Result<std::string> download(const std::string& url, ScratchDir& dir, size_t i, int64_t maxBytes,
                             Progress& bar) {
  DOVRANE_ASSIGN(auto resp, get200(url));
  if (auto len = resp->Header("Content-Length")) {
    auto n = ParseInt64(*len);
    if (n && *n > maxBytes) {
      resp->Close();
      return Fail(importTooLarge(url, maxBytes));
    }
    if (n && *n >= 0) bar.SetTotal(*n);
  }
  auto created = dir.Create(i);
  if (!created) {
    resp->Close();
    return Fail(created.error());
  }
  FilePtr file = std::move(*created);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Failf("sha256: cannot start a digest");
  auto buf = std::make_unique<char[]>(kCopyChunk);
  Status copied = Ok();
  int64_t total = 0;
  while (copied) {
    // One byte past the limit is asked for, so that a longer body shows.
    auto n = resp->Read(buf.get(), static_cast<size_t>(std::min<int64_t>(kCopyChunk, maxBytes - total + 1)));
    if (!n) {
      copied = Fail(bodyError(n.error(), url));
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > maxBytes) {
      copied = Fail(importTooLarge(url, maxBytes));
      break;
    }
    EVP_DigestUpdate(ctx.get(), buf.get(), *n);
    copied = file->Write(buf.get(), *n);
    bar.Add(static_cast<int64_t>(*n));
  }
  resp->Close();
  Status closed = file->Close();
  DOVRANE_TRY(copied);
  DOVRANE_TRY(closed);
  unsigned char digest[32];
  EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---------------------------------------------------------------------------
// One version: every file fetched and checked before anything is published.

struct Importer {
  service::Service& svc;
  service::Actor actor;
  std::string slug, folder;
  int64_t maxFileBytes;
  Command& cmd;
  bool progress;

  Status importVersion(const FoundVersion& v) {
    // What the service would refuse is refused before anything is fetched:
    // too many files, or a name it does not take.
    if (v.files.size() > service::kMaxVersionFiles)
      return Fail(service::Invalid("a version has 1 to {} files", service::kMaxVersionFiles));
    for (const ImportFile& f : v.files)
      if (!PublishableName(f.name)) return Fail(service::Invalid("file name {}", Quote(f.name)));
    ScratchDir dir;
    DOVRANE_TRY(dir.Open());
    service::PublishInput in{.Version = v.version, .Notes = "Imported from " + folder};
    OptTime earliest;
    for (size_t i = 0; i < v.files.size(); ++i) {
      const ImportFile& f = v.files[i];
      std::string url = folder + f.name;
      Progress bar(cmd.Err(), progress, fmt::format("{} {}/{} {}", v.version, i + 1, v.files.size(), f.name));
      auto digest = download(url, dir, i, maxFileBytes, bar);
      bar.Done();
      DOVRANE_TRY(digest);
      auto sums = httpGet(url + ".sha256");
      if (!sums) return Fail(sums.error().Wrap(f.name + ".sha256"));
      std::string_view listed = firstWord(*sums);
      if (listed.empty() || !EqualFold(listed, *digest))
        return Failf("{}: sha256 {} does not match its .sha256 file", f.name, *digest);
      in.Files.push_back({f.name, f.platform, f.format, dir.Path(i), *digest, true});
      if (f.modified && (!earliest || *f.modified < *earliest)) earliest = f.modified;
      if (earliest) in.PublishedAt = *earliest;
    }
    DOVRANE_TRY(svc.Versions().Publish(actor, slug, std::move(in)));
    return Ok();
  }
};

// The folder URL: trailing "/" removed, one put back.
std::string folderURL(std::string_view arg) {
  while (arg.ends_with('/')) arg.remove_suffix(1);
  return std::string(arg) + "/";
}

std::string count(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

Status runImport(Command& c, const std::vector<std::string>& args) {
  const std::string& slug = args[0];
  std::string folder = folderURL(args[1]);
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  service::Actor actor = cliActor();
  if (auto app = env.svc->Apps().Get(actor, slug); !app) return Fail(app.error().Wrap("app " + slug));

  DOVRANE_ASSIGN(std::string page, httpGet(folder));
  ImportPlan plan = PlanImport(page);
  page.clear();
  page.shrink_to_fit();
  for (const std::string& name : plan.skipped)
    c.Err() << "skip " << ShowName(name) << ": not a known release file name\n";

  DOVRANE_ASSIGN(auto stored, env.svc->Versions().List(slug, true));
  std::set<std::string> have;
  for (const models::Version& v : stored) have.insert(v.Version);

  bool dryRun = c.GetBool("dry-run");
  Importer importer{*env.svc, actor, slug, folder, env.cfg.storage.max_file_bytes, c,
                    Progress::ForTerminal(c.Err())};
  size_t done = 0, files = 0, already = 0;
  std::ostream& out = c.Out();
  for (const FoundVersion& v : plan.versions) {
    if (have.contains(v.version)) {
      out << v.version << ": already imported\n" << std::flush;
      ++already;
      continue;
    }
    if (dryRun) {
      out << fmt::format("{}: {} files\n", v.version, v.files.size()) << std::flush;
    } else {
      if (Status st = importer.importVersion(v); !st) return Fail(st.error().Wrap(v.version));
      out << fmt::format("{}: imported {} files\n", v.version, v.files.size()) << std::flush;
    }
    ++done;
    files += v.files.size();
  }
  // Standard output carries the per-version lines alone, for scripts; the
  // summary goes beside the skip lines.
  c.Err() << fmt::format("{} {} ({}), {} already imported, {} skipped\n",
                     count(done, "version", "versions"), dryRun ? "to import" : "imported",
                     count(files, "file", "files"), already, count(plan.skipped.size(), "name", "names"));
  return Ok();
}

void addImportCommand(Command& root) {
  Command& cmd = root.Add("import <app> <autoindex-url>",
                          "Import an nginx autoindex release folder into an app, oldest version first");
  cmd.longHelp =
      "Every file is checked against its <name>.sha256 before it is published.\n"
      "Versions already in the app are skipped, so a re-run continues where it stopped.";
  cmd.group = "admin";
  cmd.args = ArgRule::Exactly(2);
  cmd.BoolFlag("dry-run", 0, false, "list the versions and files, publish nothing");
  cmd.run = runImport;
}

const RegisterCommands registeredImportCommand(addImportCommand);

}  // namespace
}  // namespace dovrane::cli
