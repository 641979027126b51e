// Fuzzes the resource-table parser and reference resolution: chunk framing,
// packages, type chunks (plain, sparse, 16-bit offsets), entries and values.
// A value pointing outside the table raises DecodeFault, which Inspect turns
// into a refusal; anything else escaping here is a bug.
#include <cstdint>
#include <string>

#include "apk/arsc.h"
#include "apk/manifest.h"

using namespace dovrane::apk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto table = ResourceTable::Parse(bytes);
  if (!table) return 0;
  for (uint32_t type = 1; type <= 4; type++)
    for (uint32_t entry = 0; entry < 4; entry++) {
      uint32_t id = 0x7f000000 | (type << 16) | entry;
      try {
        (void)table->Resolve(id);
        char ref[16];
        snprintf(ref, sizeof ref, "@0x%08x", id);
        Attr a(std::string(ref), &*table);
        (void)text(a, 128);
        (void)a.Int32();
        (void)a.Bool();
      } catch (const DecodeFault&) {
      }
    }
  return 0;
}
