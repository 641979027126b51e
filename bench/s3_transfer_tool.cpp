// Moves one object through the S3 driver, for bench/s3_transfer.sh:
//   s3_transfer_tool put <endpoint> <bucket> <key> <file>
//   s3_transfer_tool get <endpoint> <bucket> <key>
// Keys from S3_ACCESS_KEY and S3_SECRET_KEY; path-style addressing. Prints
// the bytes moved and the seconds taken on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/s3.h"
#include "util/stream.h"

using namespace dovrane;

// Exits 2 on a usage error and 1 when the store or a transfer fails.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: s3_transfer_tool put|get <endpoint> <bucket> <key> [file]\n");
    return 2;
  }
  std::string op = argv[1];
  storage::S3Settings s;
  s.endpoint = argv[2];
  s.bucket = argv[3];
  // The region is fixed and addressing is path-style.
  s.region = "us-east-1";
  s.usePathStyle = true;
  const char* ak = std::getenv("S3_ACCESS_KEY");
  const char* sk = std::getenv("S3_SECRET_KEY");
  // A missing environment variable gives an empty key.
  s.accessKey = ak ? ak : "";
  s.secretKey = sk ? sk : "";
  std::string key = argv[4];
  auto store = storage::NewS3(s);
  if (!store) {
    std::fprintf(stderr, "error: %s\n", store.error().message().c_str());
    return 1;
  }
  // Timing starts after the store is made, so it covers opening the file and the transfer.
  auto start = std::chrono::steady_clock::now();
  int64_t moved = 0;
  // A put needs exactly six arguments; a put without a file falls through to the usage message.
  if (op == "put" && argc == 6) {
    auto f = OpenFile(argv[5]);
    if (!f) {
      std::fprintf(stderr, "error: %s\n", f.error().message().c_str());
      return 1;
    }
    // The file's remaining size is taken before the upload, as the declared length and as the
    // count printed.
    moved = (*f)->Remaining();
    auto st = (*store)->Replace(key, "application/octet-stream", moved, **f);
    if (!st) {
      std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
      return 1;
    }
  } else if (op == "get") {
    auto r = (*store)->Get(key, 0, -1);
    if (!r) {
      std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
      return 1;
    }
    // The object's bytes go through Copy into a sink that drops them, so only the transfer is
    // measured; n is the number of bytes read.
    auto n = Copy(**r, [](const char*, size_t) -> Status { return Ok(); });
    (*r)->Close();
    if (!n) {
      std::fprintf(stderr, "error: %s\n", n.error().message().c_str());
      return 1;
    }
    moved = *n;
  } else {
    std::fprintf(stderr, "usage: s3_transfer_tool put|get <endpoint> <bucket> <key> [file]\n");
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One line: the bytes moved, then the seconds taken.
  std::printf("%lld %.3f\n", static_cast<long long>(moved), secs);
  return 0;
}
