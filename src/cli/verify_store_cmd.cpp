// Admin command: verify-store.
#include <fmt/format.h>

#include <ostream>

#include "cli/command.h"
#include "cli/env.h"
#include "cli/progress.h"

namespace dovrane::cli {
namespace {

Status verifyStore(Command& c, const std::vector<std::string>&) {
  // The store is opened, and its bucket checked, before anything else: an
  // empty catalogue on a store that cannot be used is no success.
  DOVRANE_ASSIGN(AppEnv env, openEnv(c.ConfigPath(), false, StoreOpening::kNow));
  std::ostream& out = c.Out();
  Progress bar(c.Err(), Progress::ForTerminal(c.Err()), "verify-store");
  int64_t problems = 0;
  // Each problem first clears the bar so that the PROBLEM line is not drawn over it. It is flushed
  // at once so it shows while verification goes on, and it is counted for the summary and the exit
  // status.
  auto report = [&](const service::Problem& p) {
    bar.Clear();
    out << "PROBLEM " << p.String() << "\n" << std::flush;
    ++problems;
  };
  service::VerifyOptions opts;
  // The queued totals can grow as files are found, so the total is set again on every call before
  // the position.
  opts.progress = [&](const service::VerifyProgress& p) {
    bar.SetLabel(fmt::format("verify-store {}/{} files", p.filesDone, p.filesQueued));
    bar.SetTotal(p.bytesQueued);
    bar.Set(p.bytesDone);
  };
  auto files = env.svc->Verifier().VerifyStore(c.GetString("app"), report, opts);
  // The bar is ended before either outcome, so the error or the summary starts on a line of its
  // own.
  bar.Done();
  if (!files) return Fail(files.error());
  out << fmt::format("checked {} files: {} problems\n", *files, problems);
  // The summary is printed even when problems were found; a non-zero count then becomes a failure,
  // so the exit status shows it.
  if (problems > 0) return Failf("{} problems in the store", problems);
  return Ok();
}

void addVerifyStoreCommand(Command& root) {
  Command& cmd = root.Add("verify-store",
                          "Re-hash every stored file and check signatures and manifests; non-zero "
                          "exit on any problem");
  cmd.group = "admin";
  cmd.args = ArgRule::None();
  cmd.StringFlag("app", 0, "", "only this app");
  cmd.run = verifyStore;
}

const RegisterCommands registeredVerifyStoreCommand(addVerifyStoreCommand);

}  // namespace
}  // namespace dovrane::cli
