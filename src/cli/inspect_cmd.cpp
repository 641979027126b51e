// `dovrane inspect <file.apk>`: what the service would read from an APK
// before storing it, so that a developer can check a build before publishing.
#include "apk/apk.h"
#include "cli/command.h"
#include "util/json.h"

namespace dovrane::cli {
namespace {

// Registers "inspect" in the local group with exactly one argument. Its run opens the APK, reads
// its fields once and prints them either as JSON or as labelled lines.
void addInspectCommand(Command& root) {
  Command& c = root.Add("inspect <file.apk>", "Show what the service reads from an APK: package, versionCode, signer");
  c.group = "local";
  c.args = ArgRule::Exactly(1);
  c.BoolFlag("json", 0, false, "print one JSON object");
  c.run = [](Command& cmd, const std::vector<std::string>& args) -> Status {
    // If the file cannot be opened or inspected, DOVRANE_ASSIGN returns that failure from run
    // before anything is printed.
    DOVRANE_ASSIGN(apk::OpenedFile f, apk::OpenFile(args[0]));
    DOVRANE_ASSIGN(apk::Info info, apk::Inspect(*f.reader, f.size));
    // Both forms carry the same nine fields in the same order; only the keys differ, snake_case in
    // the JSON object.
    if (cmd.GetBool("json")) {
      JsonWriter w;
      w.BeginObject()
          .Member("package", info.Package)
          .Member("version_code", info.VersionCode)
          .Member("version_name", info.VersionName)
          .Member("label", info.Label)
          .Member("min_sdk", info.MinSDK)
          .Member("target_sdk", info.TargetSDK)
          .Member("signer_sha256", info.SigningCertSHA256)
          .Member("signer_subject", info.SigningCertSubject)
          .Member("scheme", info.Scheme)
          .EndObject();
      cmd.Out() << w.str() << "\n";
      return Ok();
    }
    cmd.Out() << "package: " << info.Package << "\n"
              << "version code: " << info.VersionCode << "\n"
              << "version name: " << info.VersionName << "\n"
              << "label: " << info.Label << "\n"
              << "min sdk: " << info.MinSDK << "\n"
              << "target sdk: " << info.TargetSDK << "\n"
              << "signer sha256: " << info.SigningCertSHA256 << "\n"
              << "signer subject: " << info.SigningCertSubject << "\n"
              << "scheme: " << info.Scheme << "\n";
    return Ok();
  };
}

// This object is at namespace scope, so addInspectCommand is passed to RegisterCommands when
// static objects are constructed.
const RegisterCommands registeredInspectCommand(addInspectCommand);

}  // namespace
}  // namespace dovrane::cli
