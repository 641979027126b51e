// The string pool chunk shared by Android's binary XML and resource tables.
// Every string's offset and length is checked when the pool is parsed, so a
// lookup by a valid index cannot read outside the chunk.
//
// Holds views into the chunk: the bytes must outlive the pool. Read-only after
// Parse; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dovrane::apk {

// Binary chunk types and value types of Android's resource formats.
namespace res {
inline constexpr uint16_t kStringPool = 0x0001;
inline constexpr uint16_t kTable = 0x0002;
inline constexpr uint16_t kXml = 0x0003;
inline constexpr uint16_t kXmlStartNamespace = 0x0100;
inline constexpr uint16_t kXmlStartElement = 0x0102;
inline constexpr uint16_t kXmlEndElement = 0x0103;
inline constexpr uint16_t kXmlResourceMap = 0x0180;
inline constexpr uint16_t kTablePackage = 0x0200;
inline constexpr uint16_t kTableType = 0x0201;

inline constexpr uint8_t kTypeNull = 0x00;
inline constexpr uint8_t kTypeReference = 0x01;
inline constexpr uint8_t kTypeAttribute = 0x02;
inline constexpr uint8_t kTypeString = 0x03;
inline constexpr uint8_t kTypeFloat = 0x04;
inline constexpr uint8_t kTypeDynamicReference = 0x07;
inline constexpr uint8_t kTypeIntDec = 0x10;
inline constexpr uint8_t kTypeIntHex = 0x11;
inline constexpr uint8_t kTypeIntBoolean = 0x12;
inline constexpr uint8_t kTypeLastInt = 0x1f;
}  // namespace res

// A chunk header: type, header size and total size, checked to fit in data.
struct Chunk {
  uint16_t type = 0;
  uint16_t headerSize = 0;
  std::string_view bytes;  // the whole chunk
  std::string_view Body() const { return bytes.substr(headerSize); }
};
// The chunk at the start of data; fails when its sizes are inconsistent.
std::optional<Chunk> ReadChunk(std::string_view data, uint16_t minHeader = 8);

class StringPool {
 public:
  static Result<StringPool> Parse(const Chunk& chunk);
  uint32_t Size() const { return count_; }
  // The string as UTF-8 (UTF-16 pools are converted; unpaired surrogates
  // become U+FFFD). Index must be < Size().
  std::string At(uint32_t i) const;
  // Whether string i is exactly this ASCII text, without decoding all of a
  // long string (names are compared often; a hostile pool may be large).
  bool Equals(uint32_t i, std::string_view ascii) const;

 private:
  // Where string i's characters start and how many bytes (UTF-8) or code
  // units (UTF-16) it has; false when they do not fit in the pool.
  bool locate(uint32_t i, size_t& start, size_t& length) const;

  std::string_view offsets_;
  std::string_view strings_;
  bool utf8_ = false;
  uint32_t count_ = 0;
};

}  // namespace dovrane::apk
