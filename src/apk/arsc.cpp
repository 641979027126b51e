/*
 * Parse walks the top table chunk and keeps its first string pool and every package. For each
 * package it keeps only the type chunks, and it bounds-checks each type's offset table and entry
 * start against that chunk. Resolve splits an ID into package, type and entry, and lookup picks
 * one matching type chunk, preferring the default configuration. lookup then reads the entry and
 * its value and follows references for at most kMaxReferenceHops steps. Parse reports broken
 * structure as an error. Offsets and string indices that are only reached during a lookup are
 * checked there instead, and lookup throws DecodeFault for them.
 */
#include "apk/arsc.h"

#include <algorithm>

#include "apk/bytes.h"

namespace dovrane::apk {

namespace {

constexpr uint8_t kFlagSparse = 0x01;
constexpr uint8_t kFlagOffset16 = 0x02;
constexpr uint16_t kEntryComplex = 0x0001;
constexpr uint16_t kEntryCompact = 0x0008;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
// A reference chain longer than this, including a cycle, resolves to nothing instead of looping
// forever.
constexpr int kMaxReferenceHops = 16;
// These are minimum header sizes. They guarantee that the fixed-offset fields read below lie
// inside the header.
constexpr uint16_t kPackageHeader = 284;
constexpr uint16_t kTypeHeader = 24;

// A configuration is the default one when every field after its size is 0.
bool isDefaultConfig(std::string_view typeHeader) {
  // The configuration starts at offset 20 with its own size. The loop checks bytes 24 up to the
  // smaller of the header end and 20 + size. For example, size 64 in an 84-byte header checks
  // bytes 24..83. A header ending at byte 24 counts as default.
  uint32_t size = Le32(typeHeader.data() + 20);
  size_t end = std::min<size_t>(typeHeader.size(), 20 + size_t{size});
  for (size_t i = 24; i < end; i++)
    if (typeHeader[i] != 0) return false;
  return true;
}

}  // namespace

Result<ResourceTable::Package> ResourceTable::parsePackage(const Chunk& c) {
  if (c.headerSize < kPackageHeader) return Failf("short package header");
  Package p;
  p.id = Le32(c.bytes.data() + 8);
  std::string_view rest = c.Body();
  while (!rest.empty()) {
    auto child = ReadChunk(rest);
    if (!child) return Failf("bad chunk in package");
    rest.remove_prefix(child->bytes.size());
    // Only type chunks are kept; every other child of the package is skipped.
    if (child->type != res::kTableType) continue;
    if (child->headerSize < kTypeHeader) return Failf("short type header");
    Type t;
    const char* h = child->bytes.data();
    t.id = static_cast<uint8_t>(h[8]);
    t.flags = static_cast<uint8_t>(h[9]);
    t.entryCount = Le32(h + 12);
    t.entriesStart = Le32(h + 16);
    t.chunk = *child;
    t.defaultConfig = isDefaultConfig(child->bytes.substr(0, child->headerSize));
    // Entry slots are 2 bytes for 16-bit offsets and 4 bytes otherwise. A sparse slot (16-bit
    // index plus offset/4) is 4 bytes even when the 16-bit flag is set.
    uint64_t width = (t.flags & kFlagOffset16) && !(t.flags & kFlagSparse) ? 2 : 4;
    // Checking the offset table here lets entryOffset read any slot below entryCount without
    // further checks. For example, an 84-byte header with 10 slots of 4 bytes needs a chunk of at
    // least 124 bytes.
    if (child->headerSize + width * t.entryCount > child->bytes.size() ||
        t.entriesStart > child->bytes.size())
      return Failf("type entries outside their chunk");
    p.types.push_back(t);
  }
  return p;
}

Result<ResourceTable> ResourceTable::Parse(std::string_view data) {
  auto top = ReadChunk(data, 12);
  if (!top || top->type != res::kTable) return Failf("not a resource table");
  ResourceTable t;
  bool havePool = false;
  std::string_view rest = top->Body();
  while (!rest.empty()) {
    auto c = ReadChunk(rest);
    if (!c) return Failf("bad chunk in resource table");
    rest.remove_prefix(c->bytes.size());
    // Only the first top-level string pool is used; later ones are ignored.
    if (c->type == res::kStringPool && !havePool) {
      DOVRANE_ASSIGN(t.strings_, StringPool::Parse(*c));
      havePool = true;
    } else if (c->type == res::kTablePackage) {
      DOVRANE_ASSIGN(Package p, parsePackage(*c));
      t.packages_.push_back(std::move(p));
    }
  }
  // String values index into this pool, so a table without one is refused.
  if (!havePool) return Failf("resource table without strings");
  return t;
}

std::optional<uint64_t> ResourceTable::entryOffset(const Type& t, uint32_t entry) {
  const char* offsets = t.chunk.bytes.data() + t.chunk.headerSize;
  // Sparse tables list only the entries that exist, so the entry is found by binary search on the
  // index instead of by position.
  if (t.flags & kFlagSparse) {
    // (index, offset / 4) pairs sorted by index
    uint32_t lo = 0, hi = t.entryCount;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      uint16_t idx = Le16(offsets + size_t{mid} * 4);
      // Sparse offsets are stored divided by 4.
      if (idx == entry) return uint64_t{Le16(offsets + size_t{mid} * 4 + 2)} * 4;
      if (idx < entry) lo = mid + 1;
      else hi = mid;
    }
    return std::nullopt;
  }
  if (entry >= t.entryCount) return std::nullopt;
  if (t.flags & kFlagOffset16) {
    uint16_t v = Le16(offsets + size_t{entry} * 2);
    // 0xFFFF marks an absent entry. Other values are quarter offsets: for example, 0x0010 gives
    // 64.
    if (v == 0xFFFF) return std::nullopt;
    return uint64_t{v} * 4;
  }
  uint32_t v = Le32(offsets + size_t{entry} * 4);
  if (v == kNoEntry) return std::nullopt;
  return v;
}

std::optional<ResValue> ResourceTable::lookup(uint32_t id) const {
  // IDs have the form 0xPPTTEEEE. For example, 0x7f030001 gives package 0x7f, type 3, entry 1.
  uint32_t pkgId = id >> 24, entry = id & 0xFFFF;
  uint8_t typeId = static_cast<uint8_t>((id >> 16) & 0xFF);
  const Type* best = nullptr;
  uint64_t bestOffset = 0;
  for (const Package& p : packages_) {
    if (p.id != pkgId) continue;
    for (const Type& t : p.types) {
      if (t.id != typeId) continue;
      auto off = entryOffset(t, entry);
      if (!off) continue;
      // The first type chunk that has the entry wins. It is replaced only by a later
      // default-configuration chunk, and never once the best one is already default.
      if (!best || (t.defaultConfig && !best->defaultConfig)) {
        best = &t;
        bestOffset = *off;
      }
    }
  }
  if (!best) return std::nullopt;

  std::string_view chunk = best->chunk.bytes;
  uint64_t at = uint64_t{best->entriesStart} + bestOffset;
  // The entry needs 8 bytes for its size, flags and key. entriesStart plus the offset was not
  // validated at parse time, so it is checked here.
  if (at > chunk.size() || chunk.size() - at < 8) throw DecodeFault("resource entry outside its chunk");
  const char* e = chunk.data() + at;
  uint16_t size = Le16(e), flags = Le16(e + 2);
  ResValue v;
  // A compact entry carries the value type in the high byte of its flags and the data in the 4
  // bytes at offset 4.
  if (flags & kEntryCompact) {
    v.type = static_cast<uint8_t>(flags >> 8);
    v.data = Le32(e + 4);
  } else {
    if (flags & kEntryComplex) return std::nullopt;  // a style or other bag: no single value
    // A full entry's value follows its header at entry + size. The value's type byte is at offset
    // 3 and its data at offset 4.
    uint64_t valueAt = at + size;
    if (valueAt > chunk.size() || chunk.size() - valueAt < 8) throw DecodeFault("resource value outside its chunk");
    v.type = static_cast<uint8_t>(chunk[valueAt + 3]);
    v.data = Le32(chunk.data() + valueAt + 4);
  }
  if (v.type == res::kTypeString) {
    if (v.data >= strings_.Size()) throw DecodeFault("resource string outside the string pool");
    v.text = strings_.At(v.data);
  }
  return v;
}

std::optional<ResValue> ResourceTable::Resolve(uint32_t id) const {
  for (int hop = 0; hop < kMaxReferenceHops; hop++) {
    auto v = lookup(id);
    // A missing value or a non-reference ends the chain and is returned as it is. A reference's
    // data is the next ID to look up.
    if (!v || (v->type != res::kTypeReference && v->type != res::kTypeDynamicReference)) return v;
    id = v->data;
  }
  return std::nullopt;
}

}  // namespace dovrane::apk
