// The key commands run as the real binary, and interoperation with Debian's
// minisign in both directions.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "signing/documents.h"
#include "signing/secret_key.h"
#include "support/testing.h"
#include "util/strings.h"

namespace dovrane::signing {
namespace {

using dovrane::testing::DovraneBinary;
using dovrane::testing::ProcResult;
using dovrane::testing::ReadFile;
using dovrane::testing::RunDovrane;
using dovrane::testing::RunProgram;
using dovrane::testing::TempDir;
using dovrane::testing::WriteFile;

// Light scrypt limits for keys the tests encrypt themselves.
constexpr uint64_t kFastOps = 524288, kFastMem = 16777216;

unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Runs dovrane with DOVRANE_KEY_PASSWORD set to exactly this text (possibly
// empty), through env(1) since an empty value would unset it otherwise.
ProcResult withPassword(const std::string& pw, std::vector<std::string> args, const std::string& cwd) {
  std::vector<std::string> argv = {"env", "DOVRANE_KEY_PASSWORD=" + pw, DovraneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {}, cwd);
}

const std::map<std::string, std::string> kNoPassword = {{"DOVRANE_KEY_PASSWORD", ""}};

TEST(KeyGenerate, UnencryptedEd25519KeyFiles) {
  TempDir dir;
  // The last argument is a path prefix: the command writes prefix.key and prefix.pub, here app.key
  // and app.pub.
  ProcResult r = RunDovrane({"key", "generate", "--no-password", "--ed25519", dir / "app"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  auto pk = ParsePublicKey(ReadFile(dir / "app.pub"));
  ASSERT_TRUE(pk) << pk.error().message();
  EXPECT_EQ(pk->algorithm, KeyAlgorithm::kEd25519);
  // The key id stored in the .pub file must be the one derived from the key bytes.
  EXPECT_EQ(pk->id, KeyIdFor(pk->key));
  // Stdout is exactly three lines. The first gives both file names and the algorithm, then come
  // the key id and the base64 public key, with both labels padded to one width.
  EXPECT_EQ(r.out, (dir / "app") + ".key, " + (dir / "app") + ".pub (Ed25519)\nkey id      " + pk->IdText() +
                       "\npublic key  " + pk->Base64() + "\n");
  // The secret key is readable by its owner only, while the public key is world-readable.
  EXPECT_EQ(modeOf(dir / "app.key"), 0600u);
  EXPECT_EQ(modeOf(dir / "app.pub"), 0644u);
  // The .key file's last line alone is the whole key (the CI variable).
  std::string text = ReadFile(dir / "app.key");
  auto sk = ParseSecretKey(std::string(TrimSpace(text.substr(text.find('\n') + 1))));
  ASSERT_TRUE(sk) << sk.error().message();
  // Deriving the public half from the parsed secret key must give the very key in app.pub.
  EXPECT_EQ(sk->Public(), *pk);
}

TEST(KeyGenerate, RefusesBeforeAnythingElse) {
  TempDir dir;
  // A pre-existing .pub file alone is enough to refuse, whatever its content.
  WriteFile(dir / "k.pub", "old");
  // No password source: reaching the prompt would fail differently.
  ProcResult r = RunDovrane({"key", "generate", dir / "k"}, kNoPassword);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + (dir / "k.pub") + " exists\n");
  // Refusing leaves the directory as it was: no .key is created and the old .pub keeps its bytes.
  EXPECT_FALSE(std::filesystem::exists(dir / "k.key"));
  EXPECT_EQ(ReadFile(dir / "k.pub"), "old");

  // With no existing files the command goes on to ask for a password, and with neither a terminal
  // nor DOVRANE_KEY_PASSWORD it stops there.
  r = RunDovrane({"key", "generate", dir / "n"}, kNoPassword);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no terminal to ask for the password; set DOVRANE_KEY_PASSWORD\n");
  // For generate, an empty password set through env(1) is rejected, unlike key sign below, which
  // accepts it for decrypting.
  r = withPassword("", {"key", "generate", dir / "n"}, "");
  EXPECT_EQ(r.err, "error: empty password; use --no-password for a key without one\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "n.key"));
}

// Sorted so that the comparison does not depend on directory iteration order.
std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A run killed while writing (here by SIGXFSZ when the file size limit is
// reached in the middle of the secret key) leaves no key file behind, so
// the next run goes ahead; a finished run leaves exactly the two files.
TEST(KeyGenerate, KilledHalfwayBlocksNothing) {
  TempDir dir;
  // prlimit caps any file the child writes at 64 bytes, so writing the key past that raises
  // SIGXFSZ and kills the run.
  ProcResult r = RunProgram({"prlimit", "--fsize=64", DovraneBinary(), "key", "generate", "--no-password", dir / "k"},
                            kNoPassword);
  // A status of 127 is taken to mean prlimit could not be run, and the test is skipped with a
  // visible message rather than passing silently.
  if (r.status == 127) GTEST_SKIP() << "SKIPPED LOUDLY: prlimit is not available";
  // Any nonzero status counts, since a killed process has no normal exit.
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "k.key"));
  EXPECT_FALSE(std::filesystem::exists(dir / "k.pub"));

  TempDir clean;
  // Reusing the same directory shows that the killed run left nothing the existing-file check
  // would refuse.
  r = RunDovrane({"key", "generate", "--no-password", dir / "k"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  // A fresh directory gives a listing made only by a finished run, so exactly two names are
  // expected.
  r = RunDovrane({"key", "generate", "--no-password", clean / "k"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(clean), (std::vector<std::string>{"k.key", "k.pub"}));
  // Unlike the first test, this gives ParseSecretKey the whole .key file, comment line included.
  EXPECT_TRUE(ParseSecretKey(ReadFile(dir / "k.key")));
  EXPECT_TRUE(ParsePublicKey(ReadFile(dir / "k.pub")));
}

TEST(KeyGenerate, EncryptedSlhDsaKeySignsAndVerifies) {
  TempDir dir;
  WriteFile(dir / "doc.json", "{}\n");
  // Without --ed25519 the generated key is SLH-DSA, and a password from the environment makes its
  // .key file encrypted.
  ProcResult r = withPassword("s3cret", {"key", "generate", dir / "root"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" (SLH-DSA)\n"), std::string::npos) << r.out;
  std::string keyText = ReadFile(dir / "root.key");
  EXPECT_TRUE(keyText.starts_with("untrusted comment: minisign2 encrypted secret key\n"));
  EXPECT_TRUE(IsEncryptedSecretKey(keyText));

  // A wrong password fails at decryption, before anything is signed.
  r = withPassword("wrong", {"key", "sign", dir / "root.key", dir / "doc.json"}, "");
  EXPECT_EQ(r.err, "error: minisign: decryption failed\n");
  r = withPassword("s3cret", {"key", "sign", dir / "root.key", dir / "doc.json"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  auto pk = ParsePublicKey(ReadFile(dir / "root.pub"));
  ASSERT_TRUE(pk);
  // For an SLH-DSA key, the default signature name adds .minisig2 to the signed file's name.
  EXPECT_EQ(r.out, (dir / "doc.json") + ".minisig2, key id " + pk->IdText() + "\n");
  EXPECT_TRUE(Verify({*pk}, "{}\n", ReadFile(dir / "doc.json.minisig2")));
}

TEST(KeySign, SignatureFileNamesAndEmptyPassword) {
  TempDir dir;
  // The keys are made in-process and written as files, so only the command's sign path runs here.
  SecretKey ed = GenerateSecretKey(KeyAlgorithm::kEd25519), sl = GenerateSecretKey(KeyAlgorithm::kSLHDSA);
  WriteFile(dir / "ed.key", SecretKeyText(ed));
  // This key is encrypted with the empty string as its password, and the light scrypt limits keep
  // the run short.
  WriteFile(dir / "sl.key", EncryptedSecretKeyText(sl, "", kFastOps, kFastMem));
  WriteFile(dir / "f", "payload");
  // A stale .minisig must be replaced, and the verify that follows reads the new one.
  WriteFile(dir / "f.minisig", "stale");

  ProcResult r = RunDovrane({"key", "sign", dir / "ed.key", dir / "f"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Verify({ed.Public()}, "payload", ReadFile(dir / "f.minisig")));
  // Signature files are world-readable.
  EXPECT_EQ(modeOf(dir / "f.minisig"), 0644u);

  // An empty DOVRANE_KEY_PASSWORD is a password, tried as such.
  r = withPassword("", {"key", "sign", dir / "sl.key", dir / "f"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Verify({sl.Public()}, "payload", ReadFile(dir / "f.minisig2")));

  // -x names the signature file in place of the default, and stdout reports that name.
  r = RunDovrane({"key", "sign", "-x", dir / "other.sig", dir / "ed.key", dir / "f"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "other.sig") + ", key id " + ed.Public().IdText() + "\n");
  EXPECT_TRUE(Verify({ed.Public()}, "payload", ReadFile(dir / "other.sig")));

  // A missing input file is reported with its path and the system error text, with status 1.
  r = RunDovrane({"key", "sign", dir / "ed.key", dir / "missing"}, kNoPassword);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + (dir / "missing") + ": No such file or directory\n");
  // A secret key file whose body is too short to hold a key is rejected by the decoder.
  WriteFile(dir / "bad.key", "untrusted comment: x\nU0w=\n");
  r = RunDovrane({"key", "sign", dir / "bad.key", dir / "f"}, kNoPassword);
  EXPECT_EQ(r.err, "error: minisign: invalid private key\n");
}

TEST(KeyKeyring, KeyValues) {
  TempDir dir;
  PublicKey a = GenerateSecretKey(KeyAlgorithm::kSLHDSA).Public();
  PublicKey b = GenerateSecretKey(KeyAlgorithm::kEd25519).Public();
  WriteFile(dir / "a.pub", a.Text());
  // A bare base64 key surrounded by blank lines is accepted, as is the full .pub text.
  WriteFile(dir / "b.pub", "\n" + b.Base64() + "\n\n");
  // This file is used by the error cases below; the decoder reports its body as 2 bytes long.
  WriteFile(dir / "bad.pub", "untrusted comment: x\nRWQ=\n");
  std::string out = dir / "keys.json";

  // Each --key is name:file:apps. The name runs to the first colon and the file to the next. So
  // "App A,1" keeps its comma and space, an empty name is allowed, and everything after b.pub's
  // colon is the app list, giving the single app "z:w".
  ProcResult r = RunDovrane({"key", "keyring", out, "--key", "App A,1:" + (dir / "a.pub") + ":x,y", "--key",
                             ":" + (dir / "b.pub") + ":z:w"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto list = ParseKeyList(ReadFile(out), SystemNow());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Keys.size(), 2u);
  EXPECT_EQ(list->Keys[0].Name, "App A,1");
  EXPECT_EQ(list->Keys[0].Apps, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(list->Keys[0].PublicKey, a.Base64());
  EXPECT_EQ(list->Keys[1].Name, "");
  EXPECT_EQ(list->Keys[1].Apps, (std::vector<std::string>{"z:w"}));
  // Without --expires, the list is valid for 8760 hours, which is 365 days after Issued.
  EXPECT_EQ(list->Expires - list->Issued, std::chrono::hours(8760));
  // The success line gives the key count, the expiry date, and the command that signs the written
  // file.
  EXPECT_EQ(r.out, out + ": 2 keys, expires " + FormatDate(list->Expires) +
                       "; sign it with the root key: dovrane key sign root.key " + out + "\n");
  // keys.json is public: the command says which app names it publishes.
  EXPECT_EQ(r.err, "note: keys.json is public, and so are the app names it lists (x, y, z:w); keys-put warns "
                   "when one of them is a token app\n");
  EXPECT_EQ(modeOf(out), 0644u);

  // --expires takes a duration such as 48h, and this run overwrites the earlier keys.json.
  r = RunDovrane({"key", "keyring", out, "--expires", "48h", "--key", "n:" + (dir / "a.pub") + ":x,,y"});
  ASSERT_EQ(r.status, 0) << r.err;
  list = ParseKeyList(ReadFile(out), SystemNow());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Expires - list->Issued, std::chrono::hours(48));
  // App names split on every comma, so a doubled comma yields an empty app name rather than being
  // dropped.
  EXPECT_EQ(list->Keys[0].Apps, (std::vector<std::string>{"x", "", "y"}));

  // Each case is appended after "key keyring x.json" and must fail with status 1 and exactly this
  // stderr.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no --key"},
      {{"--key", "n:" + (dir / "a.pub") + ":"}, "--key \"n:" + (dir / "a.pub") + ":\": want <name>:<file.pub>:<app>[,<app>\u2026]"},
      {{"--key", "n:" + (dir / "a.pub")}, "--key \"n:" + (dir / "a.pub") + "\": want <name>:<file.pub>:<app>[,<app>\u2026]"},
      {{"--key", "n:" + (dir / "none.pub") + ":x"}, "open " + (dir / "none.pub") + ": No such file or directory"},
      {{"--key", "n:" + (dir / "bad.pub") + ":x"},
       (dir / "bad.pub") + ": minisign public key: minisign: invalid public key length 2"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"key", "keyring", dir / "x.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // These runs pass no environment map, since none of the cases reaches password handling.
    r = RunDovrane(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
  // No failing case may create the output file.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));
}

TEST(KeyVerify, DefaultSignatureAndMessages) {
  TempDir dir;
  SecretKey sl = GenerateSecretKey(KeyAlgorithm::kSLHDSA), ed = GenerateSecretKey(KeyAlgorithm::kEd25519);
  WriteFile(dir / "sl.pub", sl.Public().Text());
  WriteFile(dir / "ed.pub", ed.Public().Text());
  WriteFile(dir / "f", "data");
  // A fixed timestamp of 7 makes the trusted comment predictable: "timestamp:7".
  WriteFile(dir / "f.minisig", Sign(ed, "data", FromUnix(7)));

  ProcResult r = RunDovrane({"key", "verify", dir / "ed.pub", dir / "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "f.minisig") + ": signed by " + ed.Public().IdText() + ", trusted comment: timestamp:7\n");

  // The default signature file follows the key's algorithm, as key sign
  // names it, also when the other one lies beside it.
  r = RunDovrane({"key", "verify", dir / "sl.pub", dir / "f"});
  EXPECT_EQ(r.status, 1);
  // With no .minisig2 present, the SLH-DSA key does not fall back to f.minisig.
  EXPECT_EQ(r.err, "error: open " + (dir / "f.minisig2") + ": No such file or directory\n");
  WriteFile(dir / "f.minisig2", Sign(sl, "data", FromUnix(8)));
  // Once f.minisig2 exists, the Ed25519 key still reads f.minisig.
  r = RunDovrane({"key", "verify", dir / "ed.pub", dir / "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "f.minisig") + ": signed by " + ed.Public().IdText() + ", trusted comment: timestamp:7\n");
  r = RunDovrane({"key", "verify", dir / "sl.pub", dir / "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "f.minisig2") + ": signed by " + sl.Public().IdText() + ", trusted comment: timestamp:8\n");
  // --sig names the signature file explicitly, as -x does below.
  r = RunDovrane({"key", "verify", "--sig", dir / "f.minisig", dir / "ed.pub", dir / "f"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Changing one byte of the signed file must make the signature fail for the key whose id it
  // carries.
  WriteFile(dir / "f", "date");
  r = RunDovrane({"key", "verify", dir / "sl.pub", dir / "f"});
  EXPECT_EQ(r.err, "error: signature not accepted: no trusted key " + sl.Public().IdText() + " verifies it\n");
  // A signature file holding only an untrusted comment line is rejected by the decoder before any
  // key is tried.
  WriteFile(dir / "g.minisig2", "untrusted comment: x\n");
  r = RunDovrane({"key", "verify", "-x", dir / "g.minisig2", dir / "sl.pub", dir / "f"});
  EXPECT_EQ(r.err, "error: signature not accepted: minisign: invalid signature\n");
}

// minisign counts as installed when "minisign -v" exits with status 0.
bool haveMinisign() { return RunProgram({"minisign", "-v"}).status == 0; }

TEST(MinisignInterop, BothDirections) {
  if (!haveMinisign()) GTEST_SKIP() << "SKIPPED LOUDLY: Debian's minisign is not installed";
  TempDir dir;
  WriteFile(dir / "msg", "interop message\n");
  // -W makes an unencrypted key pair and -f overwrites, so neither program needs a password for
  // this key.
  ProcResult r = RunProgram({"minisign", "-G", "-W", "-f", "-p", dir / "m.pub", "-s", dir / "m.key"});
  ASSERT_EQ(r.status, 0) << r.err;

  // minisign signs (prehashed and legacy); dovrane verifies.
  r = RunProgram({"minisign", "-S", "-s", dir / "m.key", "-m", dir / "msg", "-x", dir / "pre.minisig", "-t", "tc"});
  ASSERT_EQ(r.status, 0) << r.err;
  // -l makes a legacy signature over the message itself, in place of the default prehashed one.
  r = RunProgram({"minisign", "-S", "-l", "-s", dir / "m.key", "-m", dir / "msg", "-x", dir / "legacy.minisig"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* sig : {"pre.minisig", "legacy.minisig"}) {
    r = RunDovrane({"key", "verify", "-x", dir / sig, dir / "m.pub", dir / "msg"});
    EXPECT_EQ(r.status, 0) << sig << ": " << r.err;
  }
  // Giving m.pub as the message checks that the prehashed signature fails for other contents.
  EXPECT_NE(RunDovrane({"key", "verify", "-x", dir / "pre.minisig", dir / "m.pub", dir / "m.pub"}).status, 0);

  // dovrane signs with minisign's key and with its own; minisign verifies.
  r = RunDovrane({"key", "sign", "-x", dir / "by-m.minisig", dir / "m.key", dir / "msg"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunDovrane({"key", "generate", "--no-password", "--ed25519", dir / "d"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  // With no -x, the Ed25519 key's signature goes to msg.minisig, the name that minisign -V is
  // given below.
  r = RunDovrane({"key", "sign", dir / "d.key", dir / "msg"}, kNoPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char* pub;
    const char* sig;
  } cases[] = {{"m.pub", "by-m.minisig"}, {"d.pub", "msg.minisig"}};
  for (auto& c : cases) {
    r = RunProgram({"minisign", "-V", "-p", dir / c.pub, "-m", dir / "msg", "-x", dir / c.sig});
    EXPECT_EQ(r.status, 0) << c.sig << ": " << r.out << r.err;
    // minisign must report that both the signature and the trusted comment signature verified.
    EXPECT_NE(r.out.find("Signature and comment signature verified"), std::string::npos) << r.out;
  }
  // Changing one letter of the message must make minisign reject dovrane's signature.
  WriteFile(dir / "msg", "interop messagE\n");
  r = RunProgram({"minisign", "-V", "-p", dir / "d.pub", "-m", dir / "msg", "-x", dir / "msg.minisig"});
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace dovrane::signing
