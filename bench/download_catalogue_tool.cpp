// Builds the catalogue that bench/downloads_vs_nginx.sh serves, through the
// service, in a fresh folder:
//
//   download_catalogue_tool <dir> <public url> <big MiB>
//
// Apps (Ed25519 app key, keys.json signed by a fresh root key):
//   big    1.0.0: big.bin of <big MiB> MiB
//   small  1.0.0: one.bin of 1 MiB
//   many   200 signed versions of one small file each, the last on stable
// Writes <dir>/dovrane.db and <dir>/objects, and prints
//   root <root public key, Base64>
//   big <object key of big.bin>
//   small <object key of one.bin>
// so that nginx can serve the very same stored bytes.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/db.h"
#include "service/objects.h"
#include "service/service.h"
#include "signing/documents.h"
#include "signing/secret_key.h"
#include "storage/storage.h"
#include "util/file.h"
#include "util/time.h"

namespace {

using namespace dovrane;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "download_catalogue_tool: %s\n", what.c_str());
  std::exit(1);
}

// A file of n bytes that compresses poorly, written in 1 MiB pieces.
void writeNoise(const std::string& path, int64_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  uint64_t x = 0x2545F4914F6CDD1Du;
  for (int64_t done = 0; done < n;) {
    for (char& c : chunk) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    auto k = static_cast<std::streamsize>(std::min<int64_t>(n - done, chunk.size()));
    out.write(chunk.data(), k);
    done += k;
  }
  if (!out) die("cannot write " + path);
}

std::string digestOf(const std::string& path) {
  auto f = OpenRead(path);
  if (!f) die(f.error().message());
  auto d = service::HashFile(**f);
  if (!d) die(d.error().message());
  return *d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: download_catalogue_tool <dir> <public url> <big MiB>");
  const std::filesystem::path dir = argv[1];
  const int64_t bigBytes = std::atoll(argv[3]) << 20;
  std::filesystem::create_directories(dir / "objects");

  auto db = db::Open((dir / "dovrane.db").string());
  if (!db) die(db.error().message());
  auto root = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  auto appKey = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  config::Config cfg;
  cfg.server.public_url = argv[2];
  cfg.signing.root_keys = {root.Public().Base64()};
  cfg.storage.max_file_bytes = std::max<int64_t>(bigBytes, cfg.storage.max_file_bytes);
  auto svc = service::Service::New(*db, storage::NewLocal((dir / "objects").string()),
                                   DiscardLogger(), cfg);
  if (!svc) die(svc.error().message());
  service::Service& s = **svc;
  const service::Actor admin{.CLI = "bench"};
  const Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());

  signing::KeyList keys{.Issued = now - std::chrono::hours(1),
                        .Expires = now + std::chrono::hours(24 * 30)};
  keys.Keys.push_back({appKey.Public().IdText(), "bench", appKey.Public().Base64(),
                       {"big", "small", "many"}});
  std::string doc = keys.JSON();
  if (auto st = s.Keys().Put(admin, doc, signing::Sign(root, doc, now)); !st)
    die(st.error().message());

  auto publish = [&](const std::string& app, const std::string& version, const std::string& name,
                     const std::string& path, const std::string& notes) {
    service::PublishInput in{.Version = version, .Notes = notes};
    in.Files.push_back({name, "linux-amd64", "bin", path, ""});
    in.Sums = signing::Sums({{name, digestOf(path)}});
    in.SumsSignature = signing::Sign(appKey, in.Sums, now);
    auto v = s.Versions().Publish(admin, app, std::move(in));
    if (!v) die(v.error().message());
    return v->Files.at(0).ObjectKey;
  };
  auto promote = [&](const std::string& app, const std::string& version) {
    auto draft = s.Channels().Draft(admin, app, "stable", version);
    if (!draft) die(draft.error().message());
    auto moved = s.Channels().Promote(admin, app, "stable", *draft, signing::Sign(appKey, *draft, now));
    if (!moved) die(moved.error().message());
  };
  for (const char* app : {"big", "small", "many"}) {
    if (auto st = s.Apps().Save(admin, app, {.Name = app, .Kind = "binary", .Access = "public"}); !st)
      die(st.error().message());
  }

  const std::string spool = (dir / "spool").string();
  writeNoise(spool, bigBytes);
  std::string bigKey = publish("big", "1.0.0", "big.bin", spool, "");
  writeNoise(spool, 1 << 20);
  std::string smallKey = publish("small", "1.0.0", "one.bin", spool, "");
  for (int i = 1; i <= 200; ++i) {
    std::string version = fmt::format("1.{}.0", i);
    std::ofstream(spool, std::ios::binary | std::ios::trunc) << "build " << version << "\n";
    publish("many", version, fmt::format("tool_{}_linux_amd64.bin", version), spool,
            i % 3 == 0 ? "Fixes & improvements, see <changelog>." : "");
  }
  promote("many", "1.200.0");
  std::filesystem::remove(spool);

  std::printf("root %s\nbig %s\nsmall %s\n", root.Public().Base64().c_str(), bigKey.c_str(),
              smallKey.c_str());
  return 0;
}
