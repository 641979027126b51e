// Client command: get. Downloads one file of an app and writes it only when
// the whole chain checks out: root keys -> keys.json -> the stable manifest
// -> SHA256SUMS -> the file. Nothing the service says is trusted unless a
// key of that chain signed it; the only anchors are the root keys given.
//
// The file is streamed into a temporary ".dovrane-get-*" file beside the
// output and hashed on the way; it is renamed into place only when its
// digest matches, and removed on every other path, a signal included. An
// output that exists and is no regular file is never replaced: a device or
// a FIFO (/dev/null, a pipe to another program) is written into, once the
// file checked out (the temporary file then lives in the temporary
// directory), a directory receives the file under its own name, as cp
// does, and a symbolic link is followed to the file it names.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/command.h"
#include "cli/get.h"
#include "cli/log_client.h"
#include "cli/progress.h"
#include "client/http.h"
#include "protocol/request.h"
#include "signing/documents.h"
#include "signing/minisign.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/quote.h"
#include "util/spool.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::cli {

std::string MachinePlatform() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__i386__)
  return "linux-386";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "linux-ppc64le";
#elif defined(__s390x__)
  return "linux-s390x";
#else
  return "linux-unknown";
#endif
}

bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kDocumentCap = 1 << 20;
// A .pub file is two short lines; the cap keeps a wrong path from being read whole.
constexpr size_t kPublicKeyFileCap = 4096;
constexpr Duration kRequestLimit = 30min;
constexpr size_t kCopyChunk = 256 << 10;

// ---------------------------------------------------------------------------
// Removing the temporary file when a signal ends the process.

// The temporary file's name while a download runs, for the handler; written
// only with the signals blocked.
char gTempPath[4096];
volatile sig_atomic_t gTempSet = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void removeTempAndDie(int sig) {
  if (gTempSet) ::unlink(gTempPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

sigset_t blockSignals() {
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, &old);
  return old;
}

// Installs the handler for its lifetime; Track names the file to remove.
class TempGuard {
 public:
  TempGuard() {
    struct sigaction sa {};
    sa.sa_handler = removeTempAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~TempGuard() {
    sigset_t prev = blockSignals();
    if (gTempSet) ::unlink(gTempPath);
    gTempSet = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &prev, nullptr);
  }
  // Creates the temporary file with the signals held back, so that no
  // signal can fall between its creation and its name being known here.
  Result<FilePtr> Create(const std::string& dir) {
    sigset_t prev = blockSignals();
    auto f = CreateTemp(dir, ".dovrane-get-", 0600);
    if (f && (*f)->Path().size() < sizeof gTempPath) {
      std::memcpy(gTempPath, (*f)->Path().c_str(), (*f)->Path().size() + 1);
      gTempSet = 1;
    }
    ::sigprocmask(SIG_SETMASK, &prev, nullptr);
    return f;
  }
  // The file was renamed into place: nothing left to remove.
  void Forget() {
    sigset_t prev = blockSignals();
    gTempSet = 0;
    ::sigprocmask(SIG_SETMASK, &prev, nullptr);
  }

 private:
  struct sigaction old_[std::size(kSignals)];
};

// ---------------------------------------------------------------------------
// The downloader.

class Getter {
 public:
  Getter(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

  Result<std::unique_ptr<client::Response>> req(const std::string& path) const {
    client::Request r;
    r.url = base_ + path;
    r.timeout = kRequestLimit;
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    DOVRANE_ASSIGN(auto resp, client::Open(r));
    if (resp->StatusCode() != 200) {
      int code = resp->StatusCode();
      resp->Close();
      return Failf("GET {}: {}", path, server::StatusLine(code));
    }
    return resp;
  }

  // At most kDocumentCap bytes of the body; a longer body is cut there.
  Result<std::string> small(const std::string& path) const {
    DOVRANE_ASSIGN(auto resp, req(path));
    std::string out;
    char buf[64 << 10];
    while (out.size() < kDocumentCap) {
      auto n = resp->Read(buf, std::min(sizeof buf, kDocumentCap - out.size()));
      if (!n) {
        resp->Close();
        return Fail(n.error());
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    resp->Close();
    return out;
  }

  struct SignedDoc {
    std::string bytes, signature;
  };
  Result<SignedDoc> signedDoc(const std::string& path) const {
    DOVRANE_ASSIGN(std::string bytes, small(path));
    auto sig = small(path + ".minisig");
    if (!sig) return Fail(sig.error().Rewrite(fmt::format("{} is not signed: {}", path, sig.error().message())));
    return SignedDoc{std::move(bytes), std::move(*sig)};
  }

  // Streams the file into a temporary file beside outPath while hashing it,
  // and renames it onto outPath only when the digest is the expected one.
  // An existing outPath that is no regular file (a device, a FIFO) is
  // written into instead, never replaced. A body longer than the size the
  // app document announced is refused as soon as it passes that size.
  Status download(const std::string& path, const std::string& outPath, const std::string& expected,
                  int64_t size, mode_t mode, Progress& bar) const {
    struct stat st;
    bool into = ::stat(outPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (into && (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)))
      return Failf("{} is a {}; nothing written", outPath, S_ISDIR(st.st_mode) ? "directory" : "socket");
    DOVRANE_ASSIGN(auto resp, req(path));
    if (auto len = resp->Header("Content-Length")) {
      if (auto n = ParseInt64(*len); n && *n > size) {
        resp->Close();
        return Fail(longerThanAnnounced(path, size));
      }
    }
    bar.SetTotal(size);
    TempGuard guard;
    std::string dir = into ? TempDirectory() : std::filesystem::path(outPath).parent_path().string();
    auto created = guard.Create(dir.empty() ? "." : dir);
    if (!created) {
      resp->Close();
      return Fail(created.error());
    }
    FilePtr tmp = std::move(*created);
    std::string hex;
    Status copied = copyHashing(*resp, *tmp, path, size, hex, bar);
    resp->Close();
    if (Status closed = tmp->Close(); copied && !closed) copied = closed;
    DOVRANE_TRY(copied);
    if (hex != expected)
      return Failf("{}: SHA-256 {}, SHA256SUMS says {}; nothing written", path, hex, expected);
    if (into) return writeInto(tmp->Path(), outPath);  // the guard removes the temporary file
    if (::chmod(tmp->Path().c_str(), mode) != 0) return Fail(SysError("chmod", tmp->Path(), errno));
    if (::rename(tmp->Path().c_str(), outPath.c_str()) != 0)
      return Fail(SysError("rename", tmp->Path(), errno));
    guard.Forget();
    return Ok();
  }

 private:
  // Copies the checked file into an existing device or FIFO (a FIFO's open
  // waits for its reader, as a shell's redirection does).
  static Status writeInto(const std::string& from, const std::string& to) {
    DOVRANE_ASSIGN(FilePtr in, OpenRead(from));
    int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(SysError("open", to, errno));
    FilePtr out = AdoptFd(fd, to);
    auto buf = std::make_unique<char[]>(kCopyChunk);
    while (true) {
      DOVRANE_ASSIGN(size_t n, in->Read(buf.get(), kCopyChunk));
      if (n == 0) break;
      DOVRANE_TRY(out->Write(buf.get(), n));
    }
    return out->Close();
  }

  static Error longerThanAnnounced(const std::string& path, int64_t size) {
    return Error(fmt::format("{}: the service sends more than the {} bytes its app document announces; "
                             "nothing written",
                             path, size));
  }

  // Copies at most size bytes of the body of path; one byte more is refused
  // before it is written.
  static Status copyHashing(ReadStream& in, File& out, const std::string& path, int64_t size,
                            std::string& hex, Progress& bar) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      return Failf("sha256: cannot start a digest");
    auto buf = std::make_unique<char[]>(kCopyChunk);
    int64_t total = 0;
    while (true) {
      // One byte past the size is asked for, so that a longer body shows.
      size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, size - total + 1));
      DOVRANE_ASSIGN(size_t n, in.Read(buf.get(), want));
      if (n == 0) break;
      total += static_cast<int64_t>(n);
      if (total > size) return Fail(longerThanAnnounced(path, size));
      EVP_DigestUpdate(ctx.get(), buf.get(), n);
      DOVRANE_TRY(out.Write(buf.get(), n));
      bar.Add(static_cast<int64_t>(n));
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
    hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 32));
    return Ok();
  }

  std::string base_, token_;
};

// ---------------------------------------------------------------------------
// The app document: only the members that pickFile reads.

Result<std::vector<FileChoice>> filesOf(std::string_view document, const std::string& version,
                                        bool& found) {
  using jsonfields::ReadInt;
  using jsonfields::ReadString;
  found = false;
  DOVRANE_ASSIGN(Json doc, ParseJson(document));
  std::vector<FileChoice> out;
  if (!doc.is_object()) return out;
  DOVRANE_TRY(jsonfields::ForEachObject(doc, "versions", "Version", [&](const Json* v) -> Status {
    std::string text;
    if (found || !v) return Ok();
    DOVRANE_TRY(ReadString(*v, "version", text));
    if (text != version) return Ok();
    found = true;
    return jsonfields::ForEachObject(*v, "files", "File", [&](const Json* f) -> Status {
      FileChoice c;
      if (f) {
        DOVRANE_TRY(ReadString(*f, "name", c.name));
        DOVRANE_TRY(ReadString(*f, "platform", c.platform));
        DOVRANE_TRY(ReadString(*f, "format", c.format));
        DOVRANE_TRY(ReadInt(*f, "size", c.size));
      }
      out.push_back(std::move(c));
      return Ok();
    });
  }));
  return out;
}

std::vector<std::string> rootKeyTexts(const Command& c) {
  if (!c.GetStrings("root-key").empty()) return c.GetStrings("root-key");
  const char* env = std::getenv("DOVRANE_SIGNING_ROOT_KEYS");
  std::string s = env ? env : "";
  for (char& ch : s)
    if (ch == ',') ch = ' ';
  return Fields(s);
}

// A root key given as its text (the Base64 line, or a whole .pub file) or
// as the path of a .pub file: a value that names an existing file, or ends
// in ".pub", is read as a file.
Result<signing::PublicKey> rootKey(const std::string& value) {
  if (!FileExists(value) && !value.ends_with(".pub")) return signing::ParsePublicKey(value);
  DOVRANE_ASSIGN(Reader r, OpenFile(value));
  DOVRANE_ASSIGN(std::string text, ReadAll(*r, kPublicKeyFileCap, value));
  auto key = signing::ParsePublicKey(text);
  if (!key) return Fail(key.error().Wrap(value));
  return key;
}

Status get(Command& c, const std::vector<std::string>& args) {
  const std::string& app = args[0];
  const std::string& device = c.GetString("device");
  if (c.Changed("device") && !signing::ValidDevice(device))
    return Failf("--device {}: want 1 to 128 printable ASCII characters", Quote(device));
  std::string base = c.GetString("url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Failf("no service URL: pass --url or set DOVRANE_URL");

  std::vector<signing::PublicKey> roots;
  for (const auto& t : rootKeyTexts(c)) {
    DOVRANE_ASSIGN(auto key, rootKey(t));
    roots.push_back(key);
  }
  if (roots.empty()) return Failf("no root public key: pass --root-key or set DOVRANE_SIGNING_ROOT_KEYS");

  const char* token = std::getenv("DOVRANE_TOKEN");
  Getter g(base, token ? token : "");
  Time now = SystemNow();
  // With a log key, what the download relies on must be in the service's
  // transparency log, whose tree must extend the one seen before.
  DOVRANE_ASSIGN(auto logKey, LogKeyOf(c));
  std::optional<LogClient> log;
  if (logKey) {
    log.emplace(base, token ? token : "", *logKey);
    DOVRANE_TRY(log->Open());
  }

  DOVRANE_ASSIGN(auto keysDoc, g.signedDoc("/keys.json"));
  if (auto v = signing::Verify(roots, keysDoc.bytes, keysDoc.signature); !v)
    return Fail(v.error().Rewrite("keys.json: " + v.error().message()));
  DOVRANE_ASSIGN(signing::KeyList list, signing::ParseKeyList(keysDoc.bytes, now));
  std::vector<signing::PublicKey> appKeys = signing::KeysFor(list, app);
  if (appKeys.empty()) return Failf("keys.json lists no key for {}", app);

  std::string version = c.GetString("version");
  std::string expectedSums;
  if (version.empty()) {
    DOVRANE_ASSIGN(auto m, g.signedDoc("/" + app + "/channels/stable.json"));
    if (auto v = signing::Verify(appKeys, m.bytes, m.signature); !v)
      return Fail(v.error().Rewrite("stable manifest: " + v.error().message()));
    DOVRANE_ASSIGN(signing::Manifest manifest, signing::ParseManifest(m.bytes));
    if (manifest.App != app || manifest.Channel != "stable")
      return Failf("the manifest is for {}/{}", manifest.App, manifest.Channel);
    if (manifest.Expires && now > *manifest.Expires)
      return Failf("the stable manifest expired at {}", FormatRFC3339(*manifest.Expires));
    if (log)
      DOVRANE_TRY(log->CheckRecord(signing::tlog::MakeRecord(
          "manifest", app, fmt::format("stable#{}", manifest.Serial), m.bytes, m.signature)));
    ChannelChoice choice = ChooseFromManifest(manifest, device);
    if (!choice.note.empty()) c.Err() << choice.note << "\n" << std::flush;
    version = std::move(choice.version);
    expectedSums = std::move(choice.sumsSHA256);
  }

  DOVRANE_ASSIGN(auto sums, g.signedDoc("/" + app + "/" + version + "/SHA256SUMS"));
  auto signer = signing::Verify(appKeys, sums.bytes, sums.signature);
  if (!signer)
    return Fail(signer.error().Rewrite(
        fmt::format("{} {} SHA256SUMS: {}", app, version, signer.error().message())));
  if (!expectedSums.empty() && signing::SHA256Hex(sums.bytes) != expectedSums)
    return Failf("SHA256SUMS of {} is not the one the manifest names", version);
  if (log)
    DOVRANE_TRY(log->CheckRecord(signing::tlog::MakeRecord("sums", app, version, sums.bytes, sums.signature)));

  // Yanked versions are asked for too: a version named with --version must
  // download even after a yank.
  DOVRANE_ASSIGN(std::string appDoc, g.small("/api/v1/apps/" + app + "?yanked=true"));
  bool known = false;
  DOVRANE_ASSIGN(auto files, filesOf(appDoc, version, known));
  if (!known) return Failf("{} has no version {}", app, version);
  DOVRANE_ASSIGN(FileChoice hit, PickFile(app, version, files, c.GetString("platform"),
                                          c.GetString("format"), MachinePlatform()));

  std::string digest = SumsDigest(sums.bytes, hit.name);
  if (digest.empty()) return Failf("{} is not in {} {}'s SHA256SUMS", hit.name, app, version);
  // The size bounds what is written to disk before the digest can be
  // checked; a file is never empty.
  if (hit.size <= 0)
    return Failf("the app document announces no size for {} {} {}; nothing written", app, version, hit.name);

  mode_t mode = (hit.format == "bin" || hit.format == "appimage") ? 0755 : 0644;
  std::string output = c.GetString("output");
  if (output.empty()) {
    // The name comes from the service; only a plain name stays in the
    // current directory.
    if (!PlainFileName(hit.name))
      return Failf("the service names the file {}, which is not a plain file name; pass --output",
                   Quote(hit.name));
    output = hit.name;
  } else if (std::error_code ec; std::filesystem::is_directory(output, ec)) {
    // A directory receives the file under its own name, as cp does.
    if (!PlainFileName(hit.name))
      return Failf("the service names the file {}, which is not a plain file name; name the output file",
                   Quote(hit.name));
    output = (std::filesystem::path(output) / hit.name).string();
  }

  // A symbolic link is followed: the file it names is the output (and so a
  // link such as /dev/stdout is never replaced by a file either).
  std::string target = output;
  if (std::error_code ec; std::filesystem::is_symlink(output, ec)) {
    auto resolved = std::filesystem::canonical(output, ec);
    if (!ec) target = resolved.string();
  }
  {
    Progress bar(c.Err(), Progress::ForTerminal(c.Err()), hit.name);
    DOVRANE_TRY(g.download("/" + app + "/" + version + "/" + hit.name, target, digest, hit.size, mode, bar));
  }
  c.Out() << fmt::format("{} {}: {} \u2192 {} (SHA-256 {}, signed by {})\n", app, version, hit.name,
                         output, digest.substr(0, 16), signer->IdText());
  return Ok();
}

void addGetCommand(Command& root) {
  Command& cmd = root.Add("get <app>",
                          "Download a release and verify it: root keys \u2192 keys.json \u2192 "
                          "manifest \u2192 SHA256SUMS \u2192 file");
  cmd.longHelp =
      "Downloads the stable version (or --version) of an app and writes the file only\n"
      "when every signature and hash checks out. Trust starts at the root public keys\n"
      "(--root-key, or DOVRANE_SIGNING_ROOT_KEYS); the service is --url or DOVRANE_URL;\n"
      "DOVRANE_TOKEN is sent for token apps. While the stable channel rolls a version\n"
      "out to a share of devices, --device <id> takes that device's side; without it,\n"
      "get takes the version the devices outside the rollout keep. With --log-key (or\n"
      "DOVRANE_LOG_KEY), the manifest and SHA256SUMS must be entries of the service's\n"
      "transparency log, and its tree must extend the one seen before.";
  cmd.group = "local";
  cmd.args = ArgRule::Exactly(1);
  const char* url = std::getenv("DOVRANE_URL");
  cmd.StringFlag("url", 0, url ? url : "",
                 "the service, e.g. https://releases.example.com (default DOVRANE_URL)");
  cmd.StringFlag("version", 0, "", "a version instead of the stable one");
  cmd.StringFlag("device", 0, "",
                 "this device's id: during a staged rollout, take its side (default: the version "
                 "outside the rollout)");
  cmd.StringFlag("platform", 0, "",
                 "the file's platform (linux-amd64, android, \u2026; default: this machine's when "
                 "there are several)");
  cmd.StringFlag("format", 0, "", "the file's format (bin, deb, apk, \u2026)");
  cmd.StringFlag("output", 'o', "", "where to write the file (default: its name)");
  LogKeyFlag(cmd);
  cmd.StringArrayFlag("root-key", 0, "a root public key (repeatable; default DOVRANE_SIGNING_ROOT_KEYS)");
  cmd.run = get;
}

const RegisterCommands registeredGetCommand(addGetCommand);

}  // namespace

ChannelChoice ChooseFromManifest(const signing::Manifest& manifest, std::string_view device) {
  if (manifest.Rollout == 0) return {manifest.Version, manifest.SumsSHA256, ""};
  std::string rolling =
      fmt::format("rollout in progress: {} to {}% of devices; ", manifest.Version, manifest.Rollout);
  if (device.empty())
    return {manifest.From.Version, manifest.From.SumsSHA256,
            rolling + fmt::format("taking {} (give --device to take this device's side)", manifest.From.Version)};
  if (signing::InsideRollout(manifest.App, manifest.Channel, manifest.Version, device, manifest.Rollout))
    return {manifest.Version, manifest.SumsSHA256,
            rolling + fmt::format("device {} is inside: taking {}", Quote(device), manifest.Version)};
  return {manifest.From.Version, manifest.From.SumsSHA256,
          rolling + fmt::format("device {} is outside: taking {}", Quote(device), manifest.From.Version)};
}

Result<FileChoice> PickFile(const std::string& app, const std::string& version,
                            const std::vector<FileChoice>& files, const std::string& platform,
                            const std::string& format, const std::string& machine) {
  auto matches = [&](const std::string& plat) {
    std::vector<const FileChoice*> out;
    for (const auto& f : files)
      if ((plat.empty() || f.platform == plat) && (format.empty() || f.format == format))
        out.push_back(&f);
    return out;
  };
  std::vector<std::string> all;
  for (const auto& f : files) all.push_back(f.platform + "." + f.format);
  auto found = matches(platform);
  if (found.size() > 1 && platform.empty()) {
    auto mine = matches(machine);
    if (mine.size() == 1) found = mine;
  }
  if (found.size() == 1) return *found[0];
  if (found.size() > 1)
    return Failf("{} {} has several files ({}): pick one with --platform/--format", app, version,
                 Join(all, ", "));
  return Failf("{} {} has no such file; it has {}", app, version, Join(all, ", "));
}

std::string SumsDigest(std::string_view sums, std::string_view name) {
  std::string digest;
  for (const auto& line : Split(TrimSpace(sums), "\n")) {
    size_t cut = line.find("  ");
    if (cut == std::string::npos) continue;
    if (std::string_view(line).substr(cut + 2) == name) digest = line.substr(0, cut);
  }
  return digest;
}

}  // namespace dovrane::cli
