// Fuzzes the zip reader and the signing-block reader: the end-record search,
// the central-directory walk, bounded entry reads through zlib, the signing
// block's framing and every record of a scheme block, then Inspect whole.
// An entry read within a limit is never longer than the limit and reads the
// same under a larger one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apk/apk.h"
#include "apk/signature.h"
#include "apk/zip.h"

using namespace dovrane::apk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemoryRandomAccess r(bytes);
  auto n = static_cast<int64_t>(size);
  if (auto zip = ZipArchive::Open(r, n)) {
    for (std::string_view name : {"AndroidManifest.xml", "resources.arsc"}) {
      // What is read within a limit is all of the entry: a larger limit
      // reads the same bytes.
      auto small = readEntry(*zip, name, 1 << 10);
      auto large = readEntry(*zip, name, 1 << 16);
      if (small.has_value() && (!large || *large != *small)) std::abort();
      if (small && *small && (*small)->size() > (1 << 10)) std::abort();
      if (large && *large && (*large)->size() > (1 << 16)) std::abort();
      if ((small && !*small) != !zip->Find(name)) std::abort();
    }
  }
  (void)verifySignature(r, n);
  (void)Inspect(r, n);
  return 0;
}
