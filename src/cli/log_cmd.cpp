// The transparency log's tools: log keygen writes the log's signer key and
// prints its verifier key; log verify is the monitor that reads a
// service's whole log over HTTP and rebuilds every hash from the leaves.
#include <sodium.h>

#include <cstdlib>
#include <map>
#include <ostream>

#include "cli/command.h"
#include "cli/log_client.h"
#include "cli/new_file.h"
#include "signing/note.h"
#include "util/encoding.h"
#include "util/fs.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::cli {
namespace tl = signing::tlog;
namespace {

// Refuses to overwrite an existing file, writes the signer key through NewFile with mode 0600,
// then places it and syncs its directory.
Status logKeygen(Command& c, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  std::string path = name + ".notekey";
  if (FileExists(path)) return Failf("{} exists", path);
  DOVRANE_ASSIGN(signing::NoteSigner key, signing::GenerateNoteKey(name));
  std::string text = key.Text() + "\n";
  NewFile file(path);
  Status st = file.Write(text, 0600);
  // The key text is wiped whether or not the write worked, which is why the status is checked only
  // afterwards.
  sodium_memzero(text.data(), text.size());
  DOVRANE_TRY(st);
  DOVRANE_TRY(file.Place());
  DOVRANE_TRY(SyncDir(DirOf(path)));
  // Only the verifier key goes to standard output, so it can be captured apart from the note on
  // standard error.
  c.Out() << key.Verifier().Text() << "\n";
  c.Err() << path << ": the log's signer key; set signing.log_key to it (or to its path), and give "
          << "clients the verifier key above\n";
  return Ok();
}

// What the monitor learns of one app.
struct AppEntries {
  // Counts the leaves seen for the app; newest is overwritten by each one, so the last leaf in log
  // order wins.
  int64_t count = 0;
  std::string newest;  // the newest leaf's kind and subject
};

// Reads every data tile, rebuilds every stored hash from the leaves, and
// compares every hash tile and the root with what the service serves.
Result<std::vector<std::string>> rebuildLog(LogClient& log) {
  const tl::Checkpoint& cp = log.Tree();
  std::vector<std::string> records;
  // Data tiles are asked for with level -1, one per kTileWidth leaves; the last may hold fewer, as
  // TileWidthIn gives, and each tile must hold exactly that many records.
  for (int64_t N = 0; N * tl::kTileWidth < cp.size; ++N) {
    tl::Tile t{-1, N, tl::TileWidthIn(0, N, cp.size)};
    DOVRANE_ASSIGN(std::string data, log.FetchTile(t.Path()));
    DOVRANE_ASSIGN(auto lines, tl::SplitDataTile(data));
    if (lines.size() != static_cast<size_t>(t.W))
      return Fail(Error::Of(tl::kLogMismatch, fmt::format("data tile {} holds {} records, want {}", t.Path(),
                                                           lines.size(), t.W)));
    for (std::string& line : lines) records.push_back(std::move(line));
  }
  // Every stored hash is computed from the leaf records alone, and ReaderOver serves them as a
  // hash reader, so nothing below relies on the served hash tiles.
  const std::vector<tl::Hash> hashes = tl::StoredHashesOf(records);
  const tl::HashReader rebuilt = tl::ReaderOver(hashes);
  // Levels go up while size shifted right by kTileHeight times L is nonzero; within a level, tiles
  // are read until TileWidthIn gives 0.
  for (int L = 0; L < 8 && (cp.size >> (tl::kTileHeight * L)) > 0; ++L) {
    for (int64_t N = 0;; ++N) {
      int w = tl::TileWidthIn(L, N, cp.size);
      if (w == 0) break;
      tl::Tile t{L, N, w};
      DOVRANE_ASSIGN(std::string served, log.FetchTile(t.Path()));
      std::string want;
      for (int i = 0; i < w; ++i) {
        // Hash i of tile (L, N) is the stored hash at level L*kTileHeight and index
        // N*kTileWidth+i; their raw bytes, concatenated, must equal the served tile byte for byte.
        DOVRANE_ASSIGN(auto h, rebuilt({{L * tl::kTileHeight, N * tl::kTileWidth + i}}));
        want += tl::HashBytes(h[0]);
      }
      if (served != want)
        return Fail(Error::Of(tl::kLogMismatch,
                              fmt::format("tile {} is not what the leaves hash to", t.Path())));
    }
  }
  // The root is recomputed from the rebuilt hashes, independent of what Open authenticated.
  DOVRANE_ASSIGN(tl::Hash root, tl::TreeHash(cp.size, rebuilt));
  if (root != cp.root)
    return Fail(Error::Of(tl::kLogMismatch, "the leaves do not hash to the checkpoint's root"));
  return records;
}

Status logVerify(Command& c, const std::vector<std::string>& args) {
  std::string base = args[0];
  while (!base.empty() && base.back() == '/') base.pop_back();
  DOVRANE_ASSIGN(auto key, LogKeyOf(c));
  if (!key) return Failf("no log key: pass --log-key or set DOVRANE_LOG_KEY");
  // -1 means no --since was given; Changed lets an explicit --since 0 print the whole log.
  int64_t since = -1;
  if (c.Changed("since")) {
    auto n = ParseInt64(c.GetString("since"));
    if (!n || *n < 0) return Failf("--since {}: want a tree size (0 or more)", Quote(c.GetString("since")));
    since = *n;
  }
  const char* token = std::getenv("DOVRANE_TOKEN");
  LogClient log(base, token ? token : "", *key);
  // Open checks the checkpoint and stores it as seen before the full rebuild runs.
  DOVRANE_TRY(log.Open());
  auto records = rebuildLog(log);
  if (!records) return Fail(records.error().Rewrite("transparency log: " + records.error().message()));

  std::map<std::string, AppEntries> apps;
  for (const std::string& line : *records) {
    auto r = tl::ParseRecord(line);
    if (!r) return Fail(r.error().Rewrite("transparency log: " + r.error().message()).With(tl::kLogMismatch));
    // Leaves with app "-" are counted under "(keys.json)", and std::map prints the apps sorted by
    // name.
    AppEntries& e = apps[r->app == "-" ? "(keys.json)" : r->app];
    ++e.count;
    e.newest = r->kind + " " + r->subject;
  }
  const tl::Checkpoint& cp = log.Tree();
  c.Out() << fmt::format("{}: {} entries, root {}, every hash rebuilt from the leaves\n", cp.origin, cp.size,
                         Base64Encode(tl::HashBytes(cp.root)));
  for (const auto& [app, e] : apps)
    c.Out() << fmt::format("{}  {} entries, newest {}\n", app, e.count, e.newest);
  if (since >= 0) {
    // A since equal to the size is allowed and prints nothing.
    if (since > cp.size) return Failf("--since {}: the log has only {} entries", since, cp.size);
    for (int64_t i = since; i < cp.size; ++i)
      c.Out() << fmt::format("{} {}", i, (*records)[static_cast<size_t>(i)]);
  }
  return Ok();
}

void addLogCommands(Command& root) {
  Command& log = root.Add("log", "The transparency log: its key, and a monitor of a service's log");
  log.group = "local";
  Command& gen = log.Add("keygen <name>", "Write <name>.notekey (the log's signer key) and print its verifier key");
  gen.longHelp =
      "The key is a signed-note key (Ed25519) as golang.org/x/mod/sumdb/note writes them.\n"
      "The name is usually the service's host, e.g. releases.example.com.";
  gen.args = ArgRule::Exactly(1);
  gen.run = logKeygen;
  Command& verify = log.Add("verify <service URL>",
                            "Check a service's whole transparency log and list its entries per app");
  verify.longHelp =
      "Fetches the signed checkpoint and every tile, rebuilds every hash from the leaves, and checks\n"
      "that the tree extends the one seen before. With --since, prints the entries added after that\n"
      "tree size (a cron job can alert on releases nobody on the team made). Exit 1 on any mismatch.";
  verify.args = ArgRule::Exactly(1);
  LogKeyFlag(verify);
  // The value is taken as a string and parsed in logVerify, so a bad value gets that command's own
  // message.
  verify.StringFlag("since", 0, "", "print the entries after this tree size");
  verify.run = logVerify;
}

const RegisterCommands registeredLogCommands(addLogCommands);

}  // namespace
}  // namespace dovrane::cli
