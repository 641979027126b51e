/*
 * Builds test APK bytes layer by layer. BuildBinaryXml and BuildArsc turn a manifest tree and a
 * resource table into little-endian chunks through the shared chunk and stringPool helpers, and
 * BuildZip and ApkZip wrap them in a zip. The signing half computes a chunked content digest,
 * encodes signer records, signs them with OpenSSL and splices a signing block in front of the
 * central directory. The order is: build the unsigned zip, run MakeSigner over it, then
 * WithSigningBlock, because the digest covers the bytes before the block goes in; SignApk does all
 * three. Key caches generated keys for the process, and InspectBytes and Refusal hand the result
 * to the inspector.
 */
#include "apk/apk_builder.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace dovrane::apk::testing {

namespace {

// Two bytes, low byte first: u16(0x1234) gives "\x34\x12". Every multi-byte field here is written
// this way.
std::string u16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// Appends zero bytes up to a multiple of 4, so 10 bytes become 12. The string pool's data is
// padded this way so the chunk after it starts aligned.
void pad4(std::string& s) {
  while (s.size() % 4) s += '\0';
}

// Writes the type, the header size (the 8-byte common header plus the type's own header), the
// total size, then header and body. A 20-byte header and a 100-byte body give hsize 28 and size
// 128.
std::string chunk(uint16_t type, const std::string& header, const std::string& body) {
  uint16_t hsize = static_cast<uint16_t>(8 + header.size());
  return u16(type) + u16(hsize) + U32(static_cast<uint32_t>(8 + header.size() + body.size())) + header + body;
}

// Decodes UTF-8 by its lead byte alone and writes a surrogate pair above 0xFFFF. For U+1F600, r
// becomes 0xF600, the high unit 0xD800+0x3D=0xD83D and the low unit 0xDC00+0x200=0xDE00. A
// sequence cut short at the end still advances i by n, which ends the loop.
std::u16string toUTF16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t r;
    int n;
    if (c < 0x80) r = c, n = 1;
    else if (c < 0xE0) r = c & 0x1F, n = 2;
    else if (c < 0xF0) r = c & 0x0F, n = 3;
    else r = c & 0x07, n = 4;
    for (int k = 1; k < n && i + k < s.size(); k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

// Length prefix for the UTF-8 pool: one byte below 0x80, otherwise two bytes with the high bit set
// on the first. For example, 200 becomes 0x80, 0xC8.
std::string lenUTF8(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  return std::string{static_cast<char>(0x80 | (n >> 8)), static_cast<char>(n & 0xFF)};
}

// A string pool chunk (UTF-16 unless utf8).
std::string stringPool(const std::vector<std::string>& strings, bool utf8) {
  // Each offset is the string's byte position in data, taken before the string is appended, so the
  // first offset is 0. A UTF-8 entry stores the UTF-16 length, then the byte length, then the
  // bytes and a NUL.
  std::string offsets, data;
  for (const std::string& s : strings) {
    offsets += U32(static_cast<uint32_t>(data.size()));
    if (utf8) {
      data += lenUTF8(toUTF16(s).size()) + lenUTF8(s.size()) + s + '\0';
    } else {
      std::u16string w = toUTF16(s);
      // A UTF-16 length above 0x7FFF takes two units, the first with the high bit set and holding
      // the upper bits. 0x12345 writes 0x8001 then 0x2345; shorter lengths take one unit.
      if (w.size() > 0x7FFF) data += u16(static_cast<uint16_t>(0x8000 | (w.size() >> 16)));
      data += u16(static_cast<uint16_t>(w.size() & (w.size() > 0x7FFF ? 0xFFFF : 0x7FFF)));
      for (char16_t c : w) data += u16(c);
      data += u16(0);
    }
  }
  pad4(data);
  uint32_t count = static_cast<uint32_t>(strings.size());
  // After the common 8 bytes come: string count, style count 0, flags (0x100 for UTF-8), strings
  // start, and styles start 0. Strings start at 28 (8 plus these five fields) plus 4 per offset,
  // so 3 strings put the data at 40.
  std::string header = U32(count) + U32(0) + U32(utf8 ? 0x100 : 0) + U32(28 + 4 * count) + U32(0);
  return chunk(0x0001, header, offsets + data);
}

// Interning pool: Index returns the position where a string was first seen, adding it if new. List
// order is therefore the order stringPool writes.
class Strings {
 public:
  uint32_t Index(const std::string& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    uint32_t i = static_cast<uint32_t>(list_.size());
    list_.push_back(s);
    index_[s] = i;
    return i;
  }
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::vector<std::string> list_;
  std::map<std::string, uint32_t> index_;
};

// Puts names of attributes that carry a resource ID into the pool first, so pool index i pairs
// with ids[i] in the resource map. A name already present is skipped, which keeps the two lists in
// step; the first ID seen for a name wins. Must run before anything else adds to the pool.
void collectIds(const XElem& el, Strings& pool, std::vector<uint32_t>& ids) {
  for (const XAttr& a : el.attrs)
    if (a.resId != 0 && std::find(pool.List().begin(), pool.List().end(), a.name) == pool.List().end()) {
      pool.Index(a.name);
      ids.push_back(a.resId);
    }
  for (const XElem& c : el.children) collectIds(c, pool, ids);
}

// Interns every other string the tree uses; strings added earlier keep their indices. Only
// string-typed attributes add their values.
void collectStrings(const XElem& el, Strings& pool) {
  pool.Index(el.name);
  for (const XAttr& a : el.attrs) {
    if (!a.ns.empty()) pool.Index(a.ns);
    pool.Index(a.name);
    if (a.type == 0x03) pool.Index(a.str);
  }
  for (const XElem& c : el.children) collectStrings(c, pool);
}

// An empty namespace is written as 0xFFFFFFFF, the "no string" index these chunks use.
uint32_t nsIndex(Strings& pool, const std::string& ns) { return ns.empty() ? 0xFFFFFFFF : pool.Index(ns); }

// Writes a start chunk, then the children recursively, then an end chunk, so nesting in the output
// follows the tree.
void writeElement(const XElem& el, Strings& pool, std::string& out) {
  std::string attrs;
  for (const XAttr& a : el.attrs) {
    // String attributes store their pool index as both the raw value and the data; other types
    // store a.data and no raw string.
    uint32_t data = a.type == 0x03 ? pool.Index(a.str) : a.data;
    uint32_t raw = a.type == 0x03 ? data : 0xFFFFFFFF;
    // Each attribute record is 20 bytes: namespace, name and raw (4 each), value size 8 (2), a
    // zero byte, the type (1) and the data (4).
    attrs += U32(nsIndex(pool, a.ns)) + U32(pool.Index(a.name)) + U32(raw) + u16(8) + '\0' +
             static_cast<char>(a.type) + U32(data);
  }
  std::string node = U32(1) + U32(0xFFFFFFFF);
  // The extension is 20 bytes (two 4-byte indices and six 2-byte fields). So attributes start at
  // 20 and each takes 20 bytes, matching the records above.
  std::string ext = U32(0xFFFFFFFF) + U32(pool.Index(el.name)) + u16(20) + u16(20) +
                    u16(static_cast<uint16_t>(el.attrs.size())) + u16(0) + u16(0) + u16(0);
  out += chunk(0x0102, node, ext + attrs);
  for (const XElem& c : el.children) writeElement(c, pool, out);
  out += chunk(0x0103, node, U32(0xFFFFFFFF) + U32(pool.Index(el.name)));
}

}  // namespace

// Public wrappers over the internal helpers, so tests can assemble chunks the tree cannot express.
std::string ResChunk(uint16_t type, const std::string& header, const std::string& body) {
  return chunk(type, header, body);
}
std::string StringPoolChunk(const std::vector<std::string>& strings, bool utf8) { return stringPool(strings, utf8); }

// Little-endian: U32(0x01020304) is "\x04\x03\x02\x01".
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v)) + U32(static_cast<uint32_t>(v >> 32)); }
// An empty string gives four zero bytes.
std::string LengthPrefixed(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }

// Plain attributes have no namespace and no resource ID, so the resource map never lists them.
XAttr Plain(std::string name, std::string value) { return XAttr{"", std::move(name), 0, 0x03, 0, std::move(value)}; }
XAttr AStr(std::string name, uint32_t id, std::string value) {
  return XAttr{kAndroidNS, std::move(name), id, 0x03, 0, std::move(value)};
}
XAttr AInt(std::string name, uint32_t id, int32_t value) {
  return XAttr{kAndroidNS, std::move(name), id, 0x10, static_cast<uint32_t>(value), ""};
}
XAttr ABool(std::string name, uint32_t id, bool value) {
  return XAttr{kAndroidNS, std::move(name), id, 0x12, value ? 0xFFFFFFFFu : 0u, ""};
}
XAttr ARef(std::string name, uint32_t id, uint32_t ref) { return XAttr{kAndroidNS, std::move(name), id, 0x01, ref, ""}; }

std::string BuildBinaryXml(const XElem& root, bool utf8) {
  Strings pool;
  std::vector<uint32_t> ids;
  // collectIds must run first so that the names with IDs take the leading pool slots that resMap
  // pairs with.
  collectIds(root, pool, ids);
  collectStrings(root, pool);
  // Index returns the existing index if the tree already used these strings; otherwise it appends
  // them after collectStrings' entries.
  uint32_t prefix = pool.Index("android"), uri = pool.Index(kAndroidNS);
  std::string body;
  std::string resMap;
  for (uint32_t id : ids) resMap += U32(id);
  std::string elements;
  // A namespace start chunk and a matching end chunk, both with the same prefix and URI, enclose
  // the root element.
  elements += chunk(0x0100, U32(1) + U32(0xFFFFFFFF), U32(prefix) + U32(uri));
  writeElement(root, pool, elements);
  elements += chunk(0x0101, U32(1) + U32(0xFFFFFFFF), U32(prefix) + U32(uri));
  body = stringPool(pool.List(), utf8) + chunk(0x0180, "", resMap) + elements;
  return chunk(0x0003, "", body);
}

XElem BasicManifest(std::string package, int32_t versionCode) {
  XElem m{"manifest",
          {AInt("versionCode", kIdVersionCode, versionCode), AStr("versionName", kIdVersionName, "1.0"),
           Plain("package", std::move(package))},
          {}};
  m.children.push_back(XElem{"uses-sdk", {AInt("minSdkVersion", kIdMinSdk, 21), AInt("targetSdkVersion", kIdTargetSdk, 33)}, {}});
  m.children.push_back(XElem{"application", {AStr("label", kIdLabel, "Example")}, {}});
  return m;
}

// Finds the first attribute with the name. If there is none, it adds a plain string attribute with
// no namespace, no ID and an empty value. The returned reference points into el.attrs, so adding
// another attribute may invalidate it.
XAttr& AttrOf(XElem& el, const std::string& name) {
  for (XAttr& a : el.attrs)
    if (a.name == name) return a;
  el.attrs.push_back(XAttr{"", name, 0, 0x03, 0, ""});
  return el.attrs.back();
}

XElem& ChildOf(XElem& el, const std::string& name) {
  for (XElem& c : el.children)
    if (c.name == name) return c;
  el.children.push_back(XElem{name, {}, {}});
  return el.children.back();
}

ArscValue StrValue(std::string s) { return ArscValue{0x03, 0, std::move(s)}; }
ArscValue IntValue(int32_t v) { return ArscValue{0x10, static_cast<uint32_t>(v), ""}; }

std::string BuildArsc(const std::vector<ArscType>& types) {
  // Type chunks are built first because building them fills the value and key pools, and those
  // pools are written ahead of the type chunks.
  Strings values, typeNames, keys;
  std::string typeChunks;
  for (const ArscType& t : types) {
    typeNames.Index(t.name);
    size_t count = 0;
    // Every configuration of a type gets the longest configuration's entry count; shorter ones are
    // padded with absent entries. Configurations with 1 and 3 entries both get 3 offsets.
    for (const ArscConfig& c : t.configs) count = std::max(count, c.entries.size());
    // The type's entry flags (0x0202): no entry varies by configuration.
    std::string entryFlags;
    for (size_t i = 0; i < count; i++) entryFlags += U32(0);
    std::string flagsHeader = std::string(1, static_cast<char>(t.id)) + '\0' + u16(0) + U32(static_cast<uint32_t>(count));
    typeChunks += chunk(0x0202, flagsHeader, entryFlags);
    for (const ArscConfig& c : t.configs) {
      std::string offsets, entries;
      for (size_t i = 0; i < count; i++) {
        // A missing or empty entry gets offset 0xFFFFFFFF and no bytes.
        if (i >= c.entries.size() || !c.entries[i]) {
          offsets += U32(0xFFFFFFFF);
          continue;
        }
        // Offsets are relative to the start of the entry data, and each entry here is 16 bytes (an
        // 8-byte entry header plus an 8-byte value). So present entries sit at 0, 16, 32 and so
        // on.
        offsets += U32(static_cast<uint32_t>(entries.size()));
        const ArscValue& v = *c.entries[i];
        // A string value with text is interned and its index used. A string value with empty text
        // keeps v.data, which lets a test point at any pool index.
        uint32_t data = v.type == 0x03 && !v.str.empty() ? values.Index(v.str) : v.data;
        // Keys are named after the entry index, so entry i shares the key "k<i>" in every
        // configuration.
        entries += u16(8) + u16(0) + U32(keys.Index("k" + std::to_string(i))) + u16(8) + '\0' +
                   static_cast<char>(v.type) + U32(data);
      }
      // 64-byte configuration block whose first byte is its own size. A two-letter language goes
      // in bytes 8 and 9; anything else leaves the default configuration.
      std::string config(64, '\0');
      config[0] = 64;
      if (c.language.size() == 2) config[8] = c.language[0], config[9] = c.language[1];
      // The header is 84 bytes: 8 common, 12 for ID, padding, count and entries start, and 64 for
      // the configuration. Entries start after the offset table, so 3 entries give 84+12=96.
      uint32_t hsize = 8 + 12 + 64;
      std::string header = std::string(1, static_cast<char>(t.id)) + '\0' + u16(0) +
                           U32(static_cast<uint32_t>(count)) +
                           U32(static_cast<uint32_t>(hsize + offsets.size())) + config;
      typeChunks += chunk(0x0201, header, offsets + entries);
    }
  }
  // Package header: ID 0x7f, a 256-byte zero name, a type-pool offset of 288 (8+4+256+20), a zero
  // field, a key-pool offset of 288 plus the type pool's size, and two zero fields.
  std::string name(256, '\0');
  std::string typePool = stringPool(typeNames.List(), false);
  std::string keyPool = stringPool(keys.List(), false);
  uint32_t hsize = 288;
  std::string pkgHeader = U32(0x7f) + name + U32(hsize) + U32(0) + U32(static_cast<uint32_t>(hsize + typePool.size())) +
                          U32(0) + U32(0);
  std::string pkg = chunk(0x0200, pkgHeader, typePool + keyPool + typeChunks);
  // Table chunk: package count 1 in its header, then the global value pool, then the package.
  return chunk(0x0002, U32(1), stringPool(values.List(), false) + pkg);
}

std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits make zlib write raw deflate with no zlib header or checksum, as zip
  // entries need. The buffer is sized by deflateBound so that one Z_FINISH call can finish; resize
  // trims it to what was written.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string BuildZip(const std::vector<ZipFile>& files, const ZipOptions& opt) {
  std::string out, dir;
  for (const ZipFile& f : files) {
    std::string stored = !f.precompressed.empty() ? f.precompressed : f.deflate ? RawDeflate(f.data) : f.data;
    // 0xFFFF means no override: method 8 for deflated or precompressed data, otherwise 0.
    uint16_t method = f.method != 0xFFFF ? f.method : (f.deflate || !f.precompressed.empty()) ? 8 : 0;
    // The CRC and uncompressed size come from f.data even when precompressed bytes are stored,
    // unless f.crc or f.size is set.
    uint32_t crc = f.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size()))));
    uint32_t size = f.size.value_or(static_cast<uint32_t>(f.data.size()));
    std::string common = u16(20) + u16(0) + u16(method) + u16(0) + u16(0x21) + U32(crc) +
                         U32(static_cast<uint32_t>(stored.size())) + U32(size);
    // The local header may carry a name that differs from the central directory's.
    std::string localName = f.localName.value_or(f.name);
    // Offset of this entry's local header, taken before it is written, for its central record.
    uint32_t offset = static_cast<uint32_t>(out.size());
    out += U32(0x04034b50) + common + u16(static_cast<uint16_t>(localName.size())) + u16(0) + localName + stored;
    dir += U32(0x02014b50) + u16(20) + common + u16(static_cast<uint16_t>(f.name.size())) + u16(0) + u16(0) +
           u16(0) + u16(0) + U32(0) + U32(offset) + f.name;
  }
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  // Bytes placed here fall after the directory but outside its declared size.
  out += dir + opt.betweenDirectoryAndEnd;
  uint16_t n = static_cast<uint16_t>(files.size());
  // End record: zero disk numbers, the entry count twice, directory size and offset, the comment
  // length (the declared value if set, else the real length), then the comment.
  out += U32(0x06054b50) + u16(0) + u16(0) + u16(n) + u16(n) + U32(static_cast<uint32_t>(dir.size())) +
         U32(cdOffset) + u16(opt.commentLength.value_or(static_cast<uint16_t>(opt.comment.size()))) + opt.comment;
  return out;
}

// The manifest is deflated (the ZipFile default); the table and a 3000-byte classes.dex are
// stored. Extra files follow in the order given.
std::string ApkZip(const std::string& manifest, const std::optional<std::string>& arsc, std::vector<ZipFile> extra) {
  std::vector<ZipFile> files;
  files.push_back(ZipFile{"AndroidManifest.xml", manifest});
  if (arsc) files.push_back(ZipFile{"resources.arsc", *arsc, false});
  files.push_back(ZipFile{"classes.dex", std::string(3000, 'd'), false});
  for (ZipFile& f : extra) files.push_back(std::move(f));
  return BuildZip(files);
}

namespace {

template <typename T, typename Fn>
std::string derOf(Fn i2d, T* obj) {
  // With a null output pointer, i2d returns the size needed; the second call writes through p and
  // advances it.
  int n = i2d(obj, nullptr);
  if (n <= 0) throw std::runtime_error("i2d failed");
  std::string s(static_cast<size_t>(n), '\0');
  auto p = reinterpret_cast<unsigned char*>(s.data());
  i2d(obj, &p);
  return s;
}

TestKey makeKey(KeyType type, const std::string& subject) {
  EVP_PKEY* raw = type == KeyType::kRSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!raw) throw std::runtime_error("key generation failed");
  TestKey k;
  k.key.reset(raw, EVP_PKEY_free);
  k.spki = derOf(i2d_PUBKEY, raw);
  X509* x = X509_new();
  // Version value 2 means an X.509 v3 certificate: serial 1, valid from now for 30 years.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365 * 30);
  X509_set_pubkey(x, raw);
  X509_NAME* name = X509_get_subject_name(x);
  // subject as "K=V,K=V" (no commas inside values)
  size_t start = 0;
  // Splits on commas; in each part, the text before '=' is the field name and the text after it is
  // the value. "CN=Test Signer,O=Example" adds CN, then O.
  while (start < subject.size()) {
    size_t end = subject.find(',', start);
    if (end == std::string::npos) end = subject.size();
    std::string part = subject.substr(start, end - start);
    size_t eq = part.find('=');
    X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0);
    start = end + 1;
  }
  // Issuer equals subject and the key signs with SHA-256, so the certificate is self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, raw, EVP_sha256());
  k.cert = derOf(i2d_X509, x);
  X509_free(x);
  return k;
}

}  // namespace

// Cached per (type, subject) under a mutex. Generation happens inside the lock, so concurrent
// first callers wait instead of making two keys. std::map nodes do not move, so returned
// references stay valid.
const TestKey& Key(KeyType type, const std::string& subject) {
  static std::mutex mu;
  static std::map<std::pair<int, std::string>, TestKey> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto k = std::make_pair(static_cast<int>(type), subject);
  auto it = keys.find(k);
  if (it == keys.end()) it = keys.emplace(k, makeKey(type, subject)).first;
  return it->second;
}

// Algorithm IDs hashed with SHA-512; every other ID uses SHA-256, both here and in Sign.
bool IsSHA512(uint32_t alg) { return alg == 0x0102 || alg == 0x0104 || alg == 0x0202; }

std::string ContentDigest(const std::string& zip, bool sha512) {
  // Takes the last end-record signature and reads the 4-byte directory offset stored 16 bytes into
  // that record.
  uint32_t eocd = static_cast<uint32_t>(zip.rfind(std::string("PK\x05\x06", 4)));
  uint32_t cdOffset;
  std::memcpy(&cdOffset, zip.data() + eocd + 16, 4);
  std::vector<std::string> sections = {zip.substr(0, cdOffset), zip.substr(cdOffset, eocd - cdOffset),
                                       zip.substr(eocd)};
  const EVP_MD* md = sha512 ? EVP_sha512() : EVP_sha256();
  std::string chunkDigests;
  uint32_t count = 0;
  for (const std::string& s : sections)
    for (size_t off = 0; off < s.size(); off += 1 << 20) {
      std::string c = s.substr(off, 1 << 20);
      std::string in = std::string(1, '\xa5') + U32(static_cast<uint32_t>(c.size())) + c;
      unsigned char d[64];
      unsigned int n;
      EVP_Digest(in.data(), in.size(), d, &n, md, nullptr);
      chunkDigests.append(reinterpret_cast<char*>(d), n);
      count++;
    }
  // The final digest covers 0x5a, the chunk count and all chunk digests in order. n is the digest
  // size, 32 or 64.
  std::string top = std::string(1, '\x5a') + U32(count) + chunkDigests;
  unsigned char d[64];
  unsigned int n;
  EVP_Digest(top.data(), top.size(), d, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Produces the bytes Sign covers: the length-prefixed digest records, the length-prefixed
// certificates, for scheme 3 the SDK range, and an empty length-prefixed sequence at the end.
std::string EncodeSignedData(const SignerInput& s, int scheme) {
  std::string digests, certs;
  for (auto& [alg, d] : s.digests) digests += LengthPrefixed(U32(alg) + LengthPrefixed(d));
  for (auto& c : s.certs) certs += LengthPrefixed(c);
  std::string out = LengthPrefixed(digests) + LengthPrefixed(certs);
  if (scheme == 3) out += U32(s.minSdk) + U32(s.maxSdk);
  return out + LengthPrefixed("");
}

std::string EncodeSigner(const SignerInput& s, int scheme) {
  std::string sigs;
  for (auto& [alg, sig] : s.signatures) sigs += LengthPrefixed(U32(alg) + LengthPrefixed(sig));
  std::string out = LengthPrefixed(EncodeSignedData(s, scheme));
  // Scheme 3 repeats the SDK range outside the signed data, so a test can make the two copies
  // disagree.
  if (scheme == 3) out += U32(s.minSdk) + U32(s.maxSdk);
  return out + LengthPrefixed(sigs) + LengthPrefixed(s.publicKey);
}

std::string EncodeScheme(const std::vector<std::string>& signers) {
  std::string seq;
  for (auto& s : signers) seq += LengthPrefixed(s);
  return LengthPrefixed(seq);
}

std::string Sign(const TestKey& key, uint32_t alg, const std::string& data) {
  const EVP_MD* md = IsSHA512(alg) ? EVP_sha512() : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.key.get());
  // IDs 0x0101 and 0x0102 use RSA-PSS, with salt length equal to the digest size and MGF1 over the
  // same hash. Other IDs use the key's default scheme.
  if (alg == 0x0101 || alg == 0x0102) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
  }
  size_t n = 0;
  // The first call reports the maximum signature size. resize then trims to the real length, which
  // varies for EC keys. pctx belongs to ctx and is freed with it.
  EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(n, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// One digest and one signature per algorithm, in algs order. Signatures start empty because the
// signed data excludes them; Resign fills them in. A test may edit s and call Resign again to keep
// the signatures valid.
SignerInput MakeSigner(const std::string& zip, const TestKey& key, int scheme, const std::vector<uint32_t>& algs) {
  SignerInput s;
  for (uint32_t a : algs) s.digests.emplace_back(a, ContentDigest(zip, IsSHA512(a)));
  s.certs = {key.cert};
  s.publicKey = key.spki;
  for (uint32_t a : algs) s.signatures.emplace_back(a, "");
  Resign(s, key, scheme);
  return s;
}

void Resign(SignerInput& s, const TestKey& key, int scheme) {
  std::string data = EncodeSignedData(s, scheme);
  for (auto& [alg, sig] : s.signatures) sig = Sign(key, alg, data);
}

std::string SigningBlockBytes(const std::vector<std::pair<uint32_t, std::string>>& pairs) {
  std::string body;
  // Each pair is written as: an 8-byte length (value size plus 4 for the ID), the 4-byte ID, then
  // the value.
  for (auto& [id, v] : pairs) body += U64(v.size() + 4) + U32(id) + v;
  // The size counts the body, the trailing size and the 16-byte magic, but not the leading size.
  // One 100-byte value gives body 112, size 136 and 144 bytes in total.
  uint64_t size = body.size() + 24;
  return U64(size) + body + U64(size) + "APK Sig Block 42";
}

std::string WithSigningBlock(const std::string& zip, const std::vector<std::pair<uint32_t, std::string>>& pairs) {
  return InsertBeforeDirectory(zip, SigningBlockBytes(pairs));
}

std::string InsertBeforeDirectory(const std::string& zip, const std::string& block) {
  uint32_t eocd = static_cast<uint32_t>(zip.rfind(std::string("PK\x05\x06", 4)));
  uint32_t cdOffset;
  std::memcpy(&cdOffset, zip.data() + eocd + 16, 4);
  // The splice shifts the directory and end record by block.size(), so the offset field moves to
  // eocd+block.size()+16. Its value becomes cdOffset+block.size(): offset 1000 and a 144-byte
  // block give 1144.
  std::string out = zip.substr(0, cdOffset) + block + zip.substr(cdOffset);
  std::string moved = U32(static_cast<uint32_t>(cdOffset + block.size()));
  out.replace(eocd + block.size() + 16, 4, moved);
  return out;
}

std::string SignApk(const std::string& zip, int scheme, const std::vector<uint32_t>& algs, const TestKey* key) {
  // With no key given, the cached RSA key with the default subject is used. Scheme 3 gets the v3
  // block ID; any other scheme gets the v2 ID.
  const TestKey& k = key ? *key : Key(KeyType::kRSA);
  SignerInput s = MakeSigner(zip, k, scheme, algs);
  return WithSigningBlock(zip, {{scheme == 3 ? kV3 : kV2, EncodeScheme({EncodeSigner(s, scheme)})}});
}

Result<Info> InspectBytes(const std::string& apk) {
  MemoryRandomAccess r(apk);
  return Inspect(r, static_cast<int64_t>(apk.size()));
}

std::string Refusal(const std::string& apk) {
  auto r = InspectBytes(apk);
  if (r) return "accepted";
  // Errors of another kind are prefixed so that a comparison with an expected message cannot match
  // them.
  if (!r.error().Is(ErrInvalidAPK)) return "NOT OF KIND ErrInvalidAPK: " + r.error().message();
  return r.error().message();
}

}  // namespace dovrane::apk::testing
