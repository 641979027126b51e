// The `ci` commands: publish, release, promote and resign, run inside a CI
// job against a running service. Everything comes from flags and the job's
// variables; positional arguments are accepted and ignored.
#include <unistd.h>

#include <deque>
#include <iostream>
#include <optional>

#include "cli/ci_channel.h"
#include "cli/ci_client.h"
#include "cli/ci_publish.h"
#include "cli/command.h"
#include "cli/log_client.h"

namespace dovrane::cli {
namespace {

using ci::ProcessGetenv;

ci::PublishRequest publishRequest(const Command& cmd) {
  return {cmd.GetString("app"), cmd.GetString("version"), cmd.GetString("notes"), cmd.GetStrings("file")};
}

// The rollout keeps its default of kEveryDevice and logged stays null. versionMove and the command
// functions fill them in where needed.
ci::MoveRequest moveRequest(const Command& cmd, std::string version, std::string sums) {
  return {cmd.GetString("app"), cmd.GetString("channel"), std::move(version), std::move(sums),
          cmd.GetDuration("max-ttl")};
}

// A move to a version: its --rollout, checked before anything is sent.
Result<ci::MoveRequest> versionMove(const Command& cmd) {
  // Refuses a bad --rollout before the log key, client or signing key are even read.
  DOVRANE_TRY(ci::checkRolloutFlag(cmd.GetInt("rollout")));
  ci::MoveRequest req = moveRequest(cmd, cmd.GetString("version"), "");
  req.rollout = cmd.GetInt("rollout");
  return req;
}

// The bar is drawn only where a person watches: on standard error that is a
// terminal (tests hand the tree streams of their own).
bool errIsTerminal(const Command& cmd) { return &cmd.Err() == &std::cerr && ::isatty(STDERR_FILENO) == 1; }

// With a log key (--log-key or DOVRANE_LOG_KEY), the job checks after
// success that what the service accepted from it is in the transparency
// log; it is read before anything is sent, so a bad key refuses at once.
class OwnLeaf {
 public:
  // A bad log key fails here, before any client is built or any request is sent.
  static Result<OwnLeaf> Of(const Command& cmd) {
    DOVRANE_ASSIGN(auto key, LogKeyOf(cmd));
    return OwnLeaf(std::move(key));
  }
  // Where publish and moveChannel put their records; null without a key.
  signing::tlog::Record* Slot() { return key_ ? &records_.emplace_back() : nullptr; }
  // Runs only after every request has succeeded. It opens the log once and checks each record in
  // the order the slots were handed out, printing one line per record.
  Status Check(const ci::CIClient& client, std::ostream& out) {
    if (!key_) return Ok();
    LogClient log(client.base, client.auth, *key_);
    DOVRANE_TRY(log.Open());
    for (const auto& r : records_) {
      DOVRANE_TRY(log.CheckRecord(r));
      out << fmt::format("logged {} {} {} in the transparency log of {} entries\n", r.kind, r.app, r.subject,
                         log.Tree().size);
    }
    out.flush();
    return Ok();
  }

 private:
  explicit OwnLeaf(std::optional<signing::NoteVerifier> key) : key_(std::move(key)) {}
  std::optional<signing::NoteVerifier> key_;
  std::deque<signing::tlog::Record> records_;
};

ci::PublishOutput publishOutput(Command& cmd, OwnLeaf& leaf) {
  return {cmd.Out(), cmd.Err(), errIsTerminal(cmd), leaf.Slot()};
}

Status ciPublish(Command& cmd, const std::vector<std::string>&) {
  // The log key is read first, so a bad key refuses before the client or signing key are loaded.
  DOVRANE_ASSIGN(OwnLeaf leaf, OwnLeaf::Of(cmd));
  DOVRANE_ASSIGN(ci::CIClient client, ci::newCIClient(ProcessGetenv));
  DOVRANE_ASSIGN(signing::SecretKey key, ci::signingKey(ProcessGetenv));
  DOVRANE_TRY(ci::publish(client, key, publishRequest(cmd), publishOutput(cmd, leaf)));
  return leaf.Check(client, cmd.Out());
}

Status ciRelease(Command& cmd, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(ci::MoveRequest move, versionMove(cmd));
  DOVRANE_ASSIGN(OwnLeaf leaf, OwnLeaf::Of(cmd));
  DOVRANE_ASSIGN(ci::CIClient client, ci::newCIClient(ProcessGetenv));
  DOVRANE_ASSIGN(signing::SecretKey key, ci::signingKey(ProcessGetenv));
  // publish's returned digest becomes move.sums, so moveChannel compares the draft with it instead
  // of fetching SHA256SUMS again.
  DOVRANE_ASSIGN(move.sums, ci::publish(client, key, publishRequest(cmd), publishOutput(cmd, leaf)));
  // The second slot is taken after publish has filled the first, so records are checked in the
  // order they were made.
  move.logged = leaf.Slot();
  DOVRANE_TRY(ci::moveChannel(client, key, move, ProcessGetenv, cmd.Out()));
  return leaf.Check(client, cmd.Out());
}

Status ciPromote(Command& cmd, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(ci::MoveRequest move, versionMove(cmd));
  DOVRANE_ASSIGN(OwnLeaf leaf, OwnLeaf::Of(cmd));
  DOVRANE_ASSIGN(ci::CIClient client, ci::newCIClient(ProcessGetenv));
  DOVRANE_ASSIGN(signing::SecretKey key, ci::signingKey(ProcessGetenv));
  move.logged = leaf.Slot();
  DOVRANE_TRY(ci::moveChannel(client, key, move, ProcessGetenv, cmd.Out()));
  return leaf.Check(client, cmd.Out());
}

// A re-sign has no log check and no rollout flag. The empty version makes moveChannel re-sign the
// current manifest.
Status ciResign(Command& cmd, const std::vector<std::string>&) {
  DOVRANE_ASSIGN(ci::CIClient client, ci::newCIClient(ProcessGetenv));
  DOVRANE_ASSIGN(signing::SecretKey key, ci::signingKey(ProcessGetenv));
  return ci::moveChannel(client, key, moveRequest(cmd, "", ""), ProcessGetenv, cmd.Out());
}

void addCICommands(Command& root) {
  Command& group = root.Add("ci", "Publish and promote from a CI job");
  group.group = "ci";
  group.longHelp =
      "Run inside a CI job. The service's URL comes from DOVRANE_URL, the job's\n"
      "credential from DOVRANE_ID_TOKEN (its OpenID Connect ID token) or else\n"
      "DOVRANE_TOKEN, and the app's minisign secret key from DOVRANE_SIGNING_KEY\n"
      "(with DOVRANE_SIGNING_KEY_PASSWORD when it is encrypted). A channel move\n"
      "compares the service's draft with CI_COMMIT_TAG and CI_COMMIT_SHA.";

  // Both flags are declared required, with no usable default.
  auto appFlag = [](Command& c) { c.StringFlag("app", 0, "", "app slug").Required("app"); };
  auto versionFlag = [](Command& c) { c.StringFlag("version", 0, "", "X.Y.Z").Required("version"); };
  auto uploadFlags = [](Command& c) {
    c.StringFlag("notes", 0, "", "release notes, or @file");
    c.StringArrayFlag("file", 0, "<path>:<platform>:<format>[:<name>] (repeatable)");
  };
  auto channelFlags = [](Command& c) {
    c.StringFlag("channel", 0, "stable", "channel");
    c.DurationFlag("max-ttl", 0, ci::kDefaultMaxTTL, "refuse to sign a manifest valid for longer");
  };
  auto rolloutFlag = [](Command& c) {
    c.IntFlag("rollout", 0, ci::kEveryDevice,
              "the percentage of devices that get the version (1-100; below 100 a staged rollout)");
  };

  // publish has no channel, max-ttl or rollout flags because it moves no channel.
  Command& publish = group.Add(
      "publish", "Publish a version without releasing it: --file <path>:<platform>:<format>[:<name>] per file");
  appFlag(publish);
  versionFlag(publish);
  uploadFlags(publish);
  LogKeyFlag(publish);
  publish.run = ciPublish;

  Command& release = group.Add("release", "Publish a version and promote it in one step (publish + promote)");
  appFlag(release);
  versionFlag(release);
  uploadFlags(release);
  channelFlags(release);
  rolloutFlag(release);
  LogKeyFlag(release);
  release.run = ciRelease;

  Command& promote = group.Add("promote", "Point a channel at a version with a signed manifest");
  appFlag(promote);
  versionFlag(promote);
  channelFlags(promote);
  rolloutFlag(promote);
  LogKeyFlag(promote);
  promote.run = ciPromote;

  // resign takes neither --version nor --rollout, so the current manifest's version and rollout
  // stay in force.
  Command& resign = group.Add("resign", "Re-sign a channel's current manifest with a fresh expiry");
  appFlag(resign);
  channelFlags(resign);
  resign.run = ciResign;
}

// A namespace-scope object whose construction adds the ci commands to the command tree.
const RegisterCommands registeredCICommands(addCICommands);

}  // namespace
}  // namespace dovrane::cli
