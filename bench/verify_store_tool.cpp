// Builds a catalogue for the verify-store benchmark: `publish <database>
// <store> <app> <version> <file>...` records one unsigned version of the
// given files (as an import would), creating the database and the app when
// missing. verify-store itself is then run through the dovrane binary.
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "service/service.h"
#include "storage/storage.h"

using namespace dovrane;

int main(int argc, char** argv) {
  if (argc < 7 || std::string(argv[1]) != "publish") {
    std::fprintf(stderr, "usage: %s publish <database> <store> <app> <version> <file>...\n", argv[0]);
    return 2;
  }
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  };
  auto db = db::Open(argv[2]);
  if (!db) return fail(db.error());
  std::filesystem::create_directories(argv[3]);
  config::Config cfg;
  cfg.storage.max_file_bytes = int64_t{1} << 40;
  cfg.storage.max_publish_bytes = int64_t{1} << 40;
  auto svc = service::Service::New(*db, storage::NewLocal(argv[3]), DiscardLogger(), cfg);
  if (!svc) return fail(svc.error());
  service::Actor bench{.CLI = "bench"};
  std::string app = argv[4];
  if (!(*svc)->Apps().Get(bench, app)) {
    if (auto st = (*svc)->Apps().Save(bench, app, {}); !st) return fail(st.error());
  }
  service::PublishInput in{.Version = argv[5]};
  for (int i = 6; i < argc; ++i) {
    std::string name = std::filesystem::path(argv[i]).filename();
    in.Files.push_back({name, "linux-p" + std::to_string(i), "bin", argv[i], ""});
  }
  auto v = (*svc)->Versions().Publish(bench, app, in);
  if (!v) return fail(v.error());
  return 0;
}
