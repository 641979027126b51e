// The resource table (resources.arsc), read just far enough to resolve a
// manifest reference such as android:label="@string/app_name" to its value.
// There is no device configuration: the default configuration's value is
// taken when there is one, else the first configuration that has the entry.
//
// The table holds views into the bytes it was parsed from: they must outlive
// it. Read-only after parsing; safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apk/string_pool.h"

namespace dovrane::apk {

// Raised when a value that is looked up points outside the table (an entry
// offset past its chunk, a string index past the pool). Inspect turns it
// into "the manifest cannot be read".
struct DecodeFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ResValue {
  uint8_t type = 0;
  uint32_t data = 0;
  std::string text;  // the string, for a string value
};

class ResourceTable {
 public:
  // Checks the chunk structure and string pools; fails when they are broken.
  static Result<ResourceTable> Parse(std::string_view data);

  // The value of a resource, following references to other resources.
  // Nothing when the table has no plain value for the ID. Throws DecodeFault.
  std::optional<ResValue> Resolve(uint32_t id) const;

 private:
  struct Type {
    uint8_t id = 0;
    uint8_t flags = 0;
    bool defaultConfig = false;
    uint32_t entryCount = 0;
    uint32_t entriesStart = 0;
    Chunk chunk;
  };
  struct Package {
    uint32_t id = 0;
    std::vector<Type> types;
  };

  static Result<Package> parsePackage(const Chunk& c);
  std::optional<ResValue> lookup(uint32_t id) const;
  // The entry's offset from entriesStart, or nothing when it is absent.
  static std::optional<uint64_t> entryOffset(const Type& t, uint32_t entry);

  StringPool strings_;
  std::vector<Package> packages_;
};

}  // namespace dovrane::apk
