// Local key tools: key generate, key sign, key keyring and key verify. They
// work on files only and never talk to a server.
#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "cli/command.h"
#include "cli/new_file.h"
#include "signing/documents.h"
#include "signing/minisign.h"
#include "signing/secret_key.h"
#include "util/encoding.h"
#include "util/fs.h"
#include "util/quote.h"
#include "util/random.h"
#include "util/stream.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::cli {
namespace {

using signing::KeyAlgorithm;
using signing::SecretKey;

constexpr size_t kMaxKeyFile = 1 << 20;

// Holds a password and wipes it when done.
struct Secret {
  std::string text;
  ~Secret() { sodium_memzero(text.data(), text.size()); }
};

Result<std::string> readSmallFile(const std::string& path) {
  DOVRANE_ASSIGN(Reader r, OpenFile(path));
  return ReadAll(*r, kMaxKeyFile, path);
}

// Writes data to path with the given mode, replacing an existing file.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  Status st = WriteAll(fd, path, data);
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

// Reads one line from the terminal on standard input with echo off.
Result<std::string> readHidden() {
  termios old;
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return Fail(SysError("tcgetattr", "standard input", errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return Fail(SysError("tcsetattr", "standard input", errno));
  std::string line;
  Status status = Ok();
  for (char ch;;) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Fail(SysError("read", "standard input", errno));
      break;
    }
    if (n == 0 || ch == '\n') break;
    line.push_back(ch);
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  if (!status) {
    sodium_memzero(line.data(), line.size());
    return Fail(status.error());
  }
  return line;
}

// The password from DOVRANE_KEY_PASSWORD, or asked on the terminal.
Result<std::string> password(const Command& c, const std::string& prompt, bool confirm) {
  if (const char* env = std::getenv("DOVRANE_KEY_PASSWORD")) return std::string(env);
  if (!::isatty(STDIN_FILENO)) return Failf("no terminal to ask for the password; set DOVRANE_KEY_PASSWORD");
  c.Err() << prompt << std::flush;
  auto first = readHidden();
  c.Err() << "\n" << std::flush;
  if (!first || !confirm) return first;
  Secret once{std::move(*first)};
  c.Err() << "Again: " << std::flush;
  auto again = readHidden();
  c.Err() << "\n" << std::flush;
  if (!again) return again;
  Secret twice{std::move(*again)};
  if (once.text != twice.text) return Failf("the passwords differ");
  return std::move(once.text);
}

// What a key's signatures are named after the signed file: minisign 2's
// extension for SLH-DSA, the classic one for Ed25519.
const char* signatureSuffix(KeyAlgorithm alg) {
  return alg == KeyAlgorithm::kSLHDSA ? ".minisig2" : ".minisig";
}

// The last line of a key's text, trimmed: a public key file's Base64 line.
std::string keyLine(std::string_view text) {
  text = TrimSpace(text);
  size_t lf = text.rfind('\n');
  return std::string(TrimSpace(lf == std::string_view::npos ? text : text.substr(lf + 1)));
}

Result<SecretKey> readPrivateKey(const Command& c, const std::string& path) {
  DOVRANE_ASSIGN(std::string text, readSmallFile(path));
  Secret content{std::move(text)};
  if (!signing::IsEncryptedSecretKey(content.text)) return signing::ParseSecretKey(content.text);
  DOVRANE_ASSIGN(std::string pw, password(c, "Password for " + path + ": ", false));
  Secret pass{std::move(pw)};
  return signing::DecryptSecretKey(content.text, pass.text);
}

Status keyGenerate(Command& c, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  std::string keyPath = name + ".key", pubPath = name + ".pub";
  for (const std::string& p : {keyPath, pubPath})
    if (FileExists(p)) return Failf("{} exists", p);
  KeyAlgorithm alg = c.GetBool("ed25519") ? KeyAlgorithm::kEd25519 : KeyAlgorithm::kSLHDSA;
  SecretKey key = signing::GenerateSecretKey(alg);
  Secret keyText;
  if (c.GetBool("no-password")) {
    keyText.text = signing::SecretKeyText(key);
  } else {
    DOVRANE_ASSIGN(std::string pw, password(c, "Password for " + name + ".key: ", true));
    Secret pass{std::move(pw)};
    if (pass.text.empty()) return Failf("empty password; use --no-password for a key without one");
    keyText.text = signing::EncryptedSecretKeyText(key, pass.text);
  }
  std::string pubText = key.Public().Text();
  // Both files are complete on disk before either appears; the secret key
  // comes first, and is taken back when its public key cannot follow, so
  // that a failed run leaves nothing that blocks the next.
  NewFile keyFile(keyPath), pubFile(pubPath);
  DOVRANE_TRY(keyFile.Write(keyText.text, 0600));
  DOVRANE_TRY(pubFile.Write(pubText, 0644));
  DOVRANE_TRY(keyFile.Place());
  if (Status st = pubFile.Place(); !st) {
    ::unlink(keyPath.c_str());
    return st;
  }
  DOVRANE_TRY(SyncDir(DirOf(keyPath)));
  c.Out() << fmt::format("{}.key, {}.pub ({})\nkey id      {}\npublic key  {}\n", name, name,
                         alg == KeyAlgorithm::kEd25519 ? "Ed25519" : "SLH-DSA", key.Public().IdText(),
                         keyLine(pubText));
  return Ok();
}

Status keySign(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(SecretKey key, readPrivateKey(c, args[0]));
  // The signature is prehashed, so the file streams through the hash
  // instead of being held in memory.
  DOVRANE_ASSIGN(Reader file, OpenFile(args[1]));
  auto sig = signing::Sign(key, *file, SystemNow());
  if (!sig) return Fail(sig.error().Wrap(fmt::format("read {}", args[1])));
  std::string sigPath = c.GetString("sig");
  if (sigPath.empty()) sigPath = args[1] + signatureSuffix(key.algorithm);
  DOVRANE_TRY(writeFile(sigPath, *sig, 0644));
  c.Out() << fmt::format("{}, key id {}\n", sigPath, key.Public().IdText());
  return Ok();
}

Status keyKeyring(Command& c, const std::vector<std::string>& args) {
  const auto& values = c.GetStrings("key");
  if (values.empty()) return Failf("no --key");
  signing::KeyList list;
  list.Issued = std::chrono::floor<std::chrono::seconds>(SystemNow());
  list.Expires = list.Issued + c.GetDuration("expires");
  for (const std::string& v : values) {
    size_t c1 = v.find(':');
    size_t c2 = c1 == std::string::npos ? std::string::npos : v.find(':', c1 + 1);
    if (c2 == std::string::npos || c2 + 1 == v.size())
      return Failf("--key {}: want <name>:<file.pub>:<app>[,<app>\u2026]", Quote(v));
    std::string path = v.substr(c1 + 1, c2 - c1 - 1);
    DOVRANE_ASSIGN(std::string text, readSmallFile(path));
    auto pk = signing::ParsePublicKey(text);
    if (!pk) return Fail(pk.error().Wrap(path));
    list.Keys.push_back({pk->IdText(), v.substr(0, c1), keyLine(pk->Text()), Split(v.substr(c2 + 1), ",")});
  }
  const std::string& out = args[0];
  DOVRANE_TRY(writeFile(out, list.JSON(), 0644));
  c.Out() << fmt::format("{}: {} keys, expires {}; sign it with the root key: dovrane key sign root.key {}\n", out,
                         list.Keys.size(), FormatDate(list.Expires), out);
  // Which apps are token apps only the service knows; keys-put, which has
  // the catalogue, names them. Here the operator is told what becomes public.
  std::vector<std::string> apps;
  for (const auto& k : list.Keys)
    for (const auto& a : k.Apps)
      if (!a.empty() && std::find(apps.begin(), apps.end(), a) == apps.end()) apps.push_back(a);
  c.Err() << fmt::format("note: keys.json is public, and so are the app names it lists ({}); keys-put warns "
                         "when one of them is a token app\n",
                         Join(apps, ", "));
  return Ok();
}

Status keyVerify(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(std::string pubText, readSmallFile(args[0]));
  auto pk = signing::ParsePublicKey(pubText);
  if (!pk) return Fail(pk.error().Wrap(args[0]));
  std::string sigPath = c.GetString("sig");
  if (sigPath.empty()) sigPath = args[1] + signatureSuffix(pk->algorithm);
  DOVRANE_ASSIGN(std::string sigText, readSmallFile(sigPath));
  DOVRANE_ASSIGN(Reader file, OpenFile(args[1]));
  DOVRANE_ASSIGN(signing::PublicKey by, signing::Verify({*pk}, *file, sigText));
  auto sig = signing::DecodeSignature(sigText);  // decoded once already by Verify: cannot fail here
  c.Out() << fmt::format("{}: signed by {}, trusted comment: {}\n", sigPath, by.IdText(),
                         sig ? sig->trustedComment : "");
  return Ok();
}

void addKeyCommands(Command& root) {
  Command& key = root.Add("key", "Make minisign keys, sign files, build keys.json");
  key.group = "local";

  Command& gen = key.Add("generate <name>", "Write <name>.key and <name>.pub (minisign format)");
  gen.longHelp =
      "The secret key is encrypted with a password unless --no-password is given.\n"
      "An app key for CI has no password: its CI variable is the .key file's last line.";
  gen.args = ArgRule::Exactly(1);
  gen.BoolFlag("no-password", 0, false, "leave the secret key unencrypted (an app key for CI)");
  gen.BoolFlag("ed25519", 0, false, "a classic Ed25519 key, for verifiers older than minisign 2");
  gen.run = keyGenerate;

  Command& sign = key.Add("sign <secret.key> <file>",
                          "Write <file>.minisig2 (SLH-DSA key) or <file>.minisig (Ed25519), as minisign -S does");
  sign.args = ArgRule::Exactly(2);
  sign.StringFlag("sig", 'x', "", "signature file (default: <file>.minisig2, or .minisig for an Ed25519 key)");
  sign.run = keySign;

  Command& ring = key.Add("keyring <out.json>",
                          "Build keys.json: --key <name>:<file.pub>:<app>[,<app>\u2026] per app key");
  ring.args = ArgRule::Exactly(1);
  // Taken whole: the app list inside a value is split by the command.
  ring.StringArrayFlag("key", 0, "<name>:<file.pub>:<app>[,<app>\u2026] (repeatable)");
  ring.DurationFlag("expires", 0, std::chrono::hours(8760), "how long keys.json stays in force");
  ring.run = keyKeyring;

  Command& verify = key.Add("verify <public.pub> <file>", "Check a file's minisign signature with a public key");
  verify.args = ArgRule::Exactly(2);
  verify.StringFlag("sig", 'x', "", "signature file (default: <file>.minisig2, or .minisig for an Ed25519 key)");
  verify.run = keyVerify;
}

const RegisterCommands registeredKeyCommands(addKeyCommands);

}  // namespace
}  // namespace dovrane::cli
