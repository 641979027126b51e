// Fuzzes the zip reader and the signing-block reader: the end-record search,
// the central-directory walk, bounded entry reads through zlib, the signing
// block's framing and every record of a scheme block, then Inspect whole.
#include <cstdint>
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
    (void)readEntry(*zip, "AndroidManifest.xml", 1 << 16);
    (void)readEntry(*zip, "resources.arsc", 1 << 16);
  }
  (void)verifySignature(r, n);
  (void)Inspect(r, n);
  return 0;
}
