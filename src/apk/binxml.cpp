/*
 * ParseBinaryXml walks the child chunks of a compiled XML document in order. The first string pool
 * is kept, and the latest resource map supplies each attribute's resource ID by name index. Each
 * start element raises the depth and appends one element to a flat list, with its attributes
 * appended to a flat list of their own. Every string index is checked against the pool as it is
 * read, so the pool must come before any element. End elements lower the depth. A document without
 * a pool or without any element is refused.
 */
#include "apk/binxml.h"

#include <optional>

#include "apk/bytes.h"

namespace dovrane::apk {

namespace {

// The element's extension after its header has 20 bytes, which holds all the fields read from ext.
constexpr size_t kAttrExt = 20;     // ns, name, start, size, count, id, class, style
// The minimum attribute record. The stride between records is the element's own attribute size,
// which may be larger.
constexpr size_t kAttribute = 20;   // ns, name, raw, Res_value

// When optional is set, kNoString is accepted as "no string"; every other index must lie inside
// the pool.
bool validString(const StringPool& pool, uint32_t i, bool optional) {
  return (optional && i == kNoString) || i < pool.Size();
}

Status readStartElement(const Chunk& c, std::optional<StringPool>& pool, const std::vector<uint32_t>& resMap,
                        int depth, XmlDocument& doc) {
  if (!pool) return Failf("element before the string pool");
  if (c.headerSize < 16 || c.bytes.size() - c.headerSize < kAttrExt) return Failf("short element chunk");
  const char* ext = c.bytes.data() + c.headerSize;
  XmlElement el;
  el.ns = Le32(ext);
  el.name = Le32(ext + 4);
  el.depth = depth;
  // The attribute start offset is relative to the extension. The size is the stride, and the count
  // is the number of records.
  uint16_t start = Le16(ext + 8), size = Le16(ext + 10), count = Le16(ext + 12);
  if (!validString(*pool, el.ns, true) || !validString(*pool, el.name, false))
    return Failf("element name outside the string pool");
  size_t first = c.headerSize + size_t{start};
  // The check divides instead of multiplying size by count, so it cannot overflow. For example, 3
  // records of 20 bytes need 60 bytes from first. A size below 20 would let the fields read below
  // pass the record's end.
  if (count > 0 && (size < kAttribute || first > c.bytes.size() ||
                    (c.bytes.size() - first) / size < count))
    return Failf("attributes outside their element");
  // Elements point into the shared attribute list by start index and count.
  el.firstAttribute = doc.attributes.size();
  el.attributeCount = count;
  for (size_t i = 0; i < count; i++) {
    const char* a = c.bytes.data() + first + i * size;
    XmlAttribute at;
    at.ns = Le32(a);
    at.name = Le32(a + 4);
    at.raw = Le32(a + 8);
    // The Res_value type byte sits at record offset 15, and its 4 data bytes follow at 16.
    at.type = static_cast<uint8_t>(a[15]);
    at.data = Le32(a + 16);
    if (!validString(*pool, at.ns, true) || !validString(*pool, at.name, false) ||
        !validString(*pool, at.raw, true) ||
        (at.type == res::kTypeString && !validString(*pool, at.data, false)))
      return Failf("attribute outside the string pool");
    // Names beyond the resource map keep resId 0.
    if (at.name < resMap.size()) at.resId = resMap[at.name];
    doc.attributes.push_back(at);
  }
  doc.elements.push_back(el);
  return Ok();
}

}  // namespace

Result<XmlDocument> ParseBinaryXml(std::string_view data) {
  auto top = ReadChunk(data);
  if (!top || top->type != res::kXml) return Failf("not a binary XML document");
  std::optional<StringPool> pool;
  std::vector<uint32_t> resMap;
  XmlDocument doc;
  int depth = 0;
  std::string_view rest = top->Body();
  while (!rest.empty()) {
    auto c = ReadChunk(rest);
    if (!c) return Failf("bad chunk in XML document");
    rest.remove_prefix(c->bytes.size());
    switch (c->type) {
      case res::kStringPool:
        // Later string pools are ignored, and a broken first pool fails the whole document.
        if (!pool) {
          auto p = StringPool::Parse(*c);
          if (!p) return Fail(p.error());
          pool = std::move(*p);
        }
        break;
      case res::kXmlResourceMap: {
        std::string_view ids = c->Body();
        // A later resource map replaces the earlier one. Trailing bytes that do not fill a 4-byte
        // ID are dropped.
        resMap.clear();
        for (size_t i = 0; i + 4 <= ids.size(); i += 4) resMap.push_back(Le32(ids.data() + i));
        break;
      }
      case res::kXmlStartElement:
        // Depth is raised before the element is recorded, so the root gets depth 1.
        DOVRANE_TRY(readStartElement(*c, pool, resMap, ++depth, doc));
        break;
      case res::kXmlEndElement:
        // More end chunks than start chunks is refused.
        if (--depth < 0) return Failf("end of an element that was not started");
        break;
      default:
        break;  // namespaces, text and unknown chunks carry nothing that is read
    }
  }
  if (!pool || doc.elements.empty()) return Failf("empty XML document");
  doc.strings = std::move(*pool);
  return doc;
}

}  // namespace dovrane::apk
