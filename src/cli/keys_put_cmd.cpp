// Admin command: keys-put.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <set>

#include "cli/command.h"
#include "cli/env.h"
#include "signing/documents.h"
#include "util/fs.h"
#include "util/stream.h"
#include "util/strings.h"

namespace dovrane::cli {
namespace {

// keys.json and its signature are small documents; the cap keeps a wrong
// path (a release archive, say) from being read whole.
constexpr size_t kDocumentCap = 1 << 20;

Result<std::string> readDocument(const std::string& path) {
  DOVRANE_ASSIGN(Reader r, OpenFile(path));
  return ReadAll(*r, kDocumentCap, path);
}

// The signature beside the document: the SLH-DSA form first.
Result<std::string> defaultSignature(const std::string& document) {
  for (const char* ext : {".minisig2", ".minisig"})
    if (FileExists(document + ext)) return document + ext;
  return Failf("no {0}.minisig2 or {0}.minisig; name the signature file", document);
}

// The token apps among the apps a keys document names, sorted. keys.json
// is public: the name of every app it lists is readable by anyone.
Result<std::vector<std::string>> tokenAppsNamed(service::Service& svc, std::string_view document) {
  DOVRANE_ASSIGN(signing::KeyList list, signing::ParseKeyList(document, SystemNow()));
  std::set<std::string, std::less<>> named;
  for (const signing::Key& k : list.Keys) named.insert(k.Apps.begin(), k.Apps.end());
  DOVRANE_ASSIGN(auto apps, svc.Apps().List(cliActor()));
  std::vector<std::string> out;
  for (const models::App& a : apps)
    if (!a.Public() && named.contains(a.Slug)) out.push_back(a.Slug);
  std::sort(out.begin(), out.end());
  return out;
}

Status keysPut(Command& c, const std::vector<std::string>& args) {
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false));
  DOVRANE_ASSIGN(std::string document, readDocument(args[0]));
  std::string sigPath;
  if (args.size() > 1) {
    sigPath = args[1];
  } else {
    DOVRANE_ASSIGN(sigPath, defaultSignature(args[0]));
  }
  DOVRANE_ASSIGN(std::string signature, readDocument(sigPath));
  Status put = env.svc->Keys().Put(cliActor(), document, signature);
  if (put) {
    // The document is in force; a failed look-up only costs the warning.
    auto hidden = tokenAppsNamed(*env.svc, document);
    if (hidden && !hidden->empty())
      c.Err() << fmt::format("warning: keys.json names the token app{} {}: keys.json is public, so anyone "
                             "can read {}\n",
                             hidden->size() == 1 ? "" : "s", Join(*hidden, ", "),
                             hidden->size() == 1 ? "that name" : "those names");
  }
  if (!put && env.cfg.signing.root_keys.empty()) {
    // keys-put needs the root keys that serve is given; they are often set
    // in serve's environment only.
    const Error& e = put.error();
    return Fail(e.Rewrite(e.message() + " (set DOVRANE_SIGNING_ROOT_KEYS, or signing.root_keys in the "
                                        "configuration file, to the root public keys serve has)"));
  }
  return put;
}

void addKeysPutCommand(Command& root) {
  Command& put = root.Add("keys-put <keys.json> [<signature>]",
                          "Replace keys.json; its signature (default <keys.json>.minisig2, else "
                          ".minisig) must verify against a root key");
  put.group = "admin";
  put.args = ArgRule::Range(1, 2);
  put.run = keysPut;
}

const RegisterCommands registeredKeysPutCommand(addKeysPutCommand);

}  // namespace
}  // namespace dovrane::cli
