// Test fixtures for APK inspection: a writer of compiled manifests, resource
// tables, zip archives and APK Signature Scheme v2/v3 blocks, signing with
// OpenSSL. Every layer can be given wrong values on purpose, so a test builds
// exactly the fault it means to show. Written independently of src/apk (its
// own content digest, its own encoders) so that the two check each other.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apk/apk.h"

namespace dovrane::apk::testing {

inline constexpr const char* kAndroidNS = "http://schemas.android.com/apk/res/android";

// ---- compiled XML ----------------------------------------------------------

struct XAttr {
  std::string ns;        // "" for none
  std::string name;
  uint32_t resId = 0;    // 0: not in the resource map
  uint8_t type = 0x03;   // Res_value type
  uint32_t data = 0;
  std::string str;       // for type 0x03 (string)
};
XAttr Plain(std::string name, std::string value);
XAttr AStr(std::string name, uint32_t id, std::string value);
XAttr AInt(std::string name, uint32_t id, int32_t value);
XAttr ABool(std::string name, uint32_t id, bool value);
XAttr ARef(std::string name, uint32_t id, uint32_t ref);

struct XElem {
  std::string name;
  std::vector<XAttr> attrs;
  std::vector<XElem> children;
};

std::string BuildBinaryXml(const XElem& root, bool utf8 = false);
// The raw pieces, for documents the tree above cannot express.
std::string ResChunk(uint16_t type, const std::string& header, const std::string& body);
std::string StringPoolChunk(const std::vector<std::string>& strings, bool utf8);

// Attribute IDs of the framework.
inline constexpr uint32_t kIdLabel = 0x01010001, kIdMinSdk = 0x0101020c, kIdVersionCode = 0x0101021b,
                          kIdVersionName = 0x0101021c, kIdTargetSdk = 0x01010270, kIdTestOnly = 0x01010272,
                          kIdVersionCodeMajor = 0x01010576, kIdIsSplitRequired = 0x01010591;

// A plain manifest: package, versionCode, versionName, uses-sdk and an
// application label. Tests change the tree before building.
XElem BasicManifest(std::string package = "com.example.app", int32_t versionCode = 7);
// The attribute of an element (created when missing) with that name.
XAttr& AttrOf(XElem& el, const std::string& name);
XElem& ChildOf(XElem& el, const std::string& name);

// ---- resources.arsc ---------------------------------------------------------

struct ArscValue {
  uint8_t type = 0x03;
  uint32_t data = 0;
  std::string str;  // a string value: added to the global pool, data set
};
struct ArscConfig {
  std::string language;  // "" for the default configuration
  std::vector<std::optional<ArscValue>> entries;
};
struct ArscType {
  uint8_t id = 1;
  std::string name = "string";
  std::vector<ArscConfig> configs;
};
// A table with one package 0x7f. A resource is 0x7fTTEEEE.
std::string BuildArsc(const std::vector<ArscType>& types);
ArscValue StrValue(std::string s);
ArscValue IntValue(int32_t v);

// ---- zip ------------------------------------------------------------------

struct ZipFile {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<uint32_t> size;   // declared sizes/CRC when set (to lie)
  std::optional<uint32_t> crc;
  std::optional<std::string> localName;
  std::string precompressed;      // raw deflate stream to store as is
  uint16_t method = 0xFFFF;       // override the method field
};
struct ZipOptions {
  std::string comment;
  std::optional<uint16_t> commentLength;  // declared, when it should lie
  std::string betweenDirectoryAndEnd;     // bytes after the central directory
};
std::string BuildZip(const std::vector<ZipFile>& files, const ZipOptions& opt = {});
std::string RawDeflate(const std::string& data);

// A zip with the given manifest (and optional table), plus a stored asset.
std::string ApkZip(const std::string& manifest, const std::optional<std::string>& arsc = std::nullopt,
                   std::vector<ZipFile> extra = {});

// ---- signing -----------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string spki;  // DER SubjectPublicKeyInfo
  std::string cert;  // DER self-signed certificate
};
enum class KeyType { kRSA, kEC };
// Keys are made once per process for each (type, subject).
const TestKey& Key(KeyType type, const std::string& subject = "CN=Test Signer,O=Example");

struct SignerInput {
  std::vector<std::pair<uint32_t, std::string>> digests;     // algorithm, digest
  std::vector<std::string> certs;
  std::vector<std::pair<uint32_t, std::string>> signatures;  // algorithm, signature
  std::string publicKey;
  uint32_t minSdk = 24, maxSdk = 0x7fffffff;
};

std::string LengthPrefixed(const std::string& s);
std::string U32(uint32_t v);
std::string U64(uint64_t v);

// The content digest of a zip without a signing block (its central
// directory's offset is where the block will go).
std::string ContentDigest(const std::string& unsignedZip, bool sha512);
bool IsSHA512(uint32_t alg);

std::string EncodeSignedData(const SignerInput& s, int scheme);
std::string EncodeSigner(const SignerInput& s, int scheme);
std::string EncodeScheme(const std::vector<std::string>& signers);
std::string Sign(const TestKey& key, uint32_t alg, const std::string& data);

// A signer over the zip with a digest and a signature for each algorithm.
SignerInput MakeSigner(const std::string& unsignedZip, const TestKey& key, int scheme,
                      const std::vector<uint32_t>& algs);
// Recomputes every signature in s over its current signed data.
void Resign(SignerInput& s, const TestKey& key, int scheme);

// Inserts raw bytes right before the central directory and moves the end
// record's directory offset past them.
std::string InsertBeforeDirectory(const std::string& unsignedZip, const std::string& bytes);
// A signing block's bytes with these pairs (sizes computed).
std::string SigningBlockBytes(const std::vector<std::pair<uint32_t, std::string>>& pairs);
// Inserts a signing block with these ID-value pairs before the central
// directory and moves the end record's directory offset.
std::string WithSigningBlock(const std::string& unsignedZip,
                             const std::vector<std::pair<uint32_t, std::string>>& pairs);
// The usual case: one signer, one scheme block.
std::string SignApk(const std::string& unsignedZip, int scheme = 3,
                    const std::vector<uint32_t>& algs = {0x0103}, const TestKey* key = nullptr);

// Inspect over bytes in memory; Refusal gives the error text, or "accepted".
Result<Info> InspectBytes(const std::string& apk);
std::string Refusal(const std::string& apk);

inline constexpr uint32_t kV2 = 0x7109871a, kV3 = 0xf05368c0, kV31 = 0x1b93ad61;

}  // namespace dovrane::apk::testing
