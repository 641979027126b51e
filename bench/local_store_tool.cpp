// Drives the local object store from the command line for the benchmark
// scripts: `put <root> <key> <file>` stores a file with Put, `get <root>
// <key>` streams the object to standard output, `list <root> [prefix]`
// prints each listed key and size.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "storage/storage.h"
#include "util/stream.h"

using namespace dovrane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s put <root> <key> <file> | get <root> <key> | list <root> [prefix]\n",
                 argv[0]);
    return 2;
  }
  std::string op = argv[1];
  auto store = storage::NewLocal(argv[2]);
  if (op == "list") {
    Status s = store->List(argc > 3 ? argv[3] : "", [](const storage::ObjectInfo& o) {
      std::printf("%s %lld\n", o.key.c_str(), static_cast<long long>(o.size));
      return Ok();
    });
    if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
    return 0;
  }
  if (argc < 4) return std::fprintf(stderr, "missing key\n"), 2;
  if (op == "put" && argc == 5) {
    auto in = OpenFile(argv[4]);
    if (!in) return std::fprintf(stderr, "%s\n", in.error().message().c_str()), 1;
    Status s = store->Put(argv[3], "application/octet-stream", (*in)->Remaining(), **in);
    if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
    return 0;
  }
  if (op == "get") {
    auto r = store->Get(argv[3], 0, -1);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    auto n = Copy(**r, [](const char* d, size_t n) -> Status {
      while (n > 0) {
        ssize_t w = ::write(1, d, n);
        if (w <= 0) return Failf("write failed");
        d += w;
        n -= static_cast<size_t>(w);
      }
      return Ok();
    });
    if (!n) return std::fprintf(stderr, "%s\n", n.error().message().c_str()), 1;
    return 0;
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return 2;
}
