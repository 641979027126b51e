// One signer of an APK Signature Scheme v2 or v3 block: its strongest
// signature over the signed data, the digest that signature vouches for, and
// the certificate that must carry the very key that signed.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "apk/bytes.h"
#include "apk/signature.h"
#include "util/encoding.h"
#include "util/quote.h"

namespace dovrane::apk {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool isSHA512(uint32_t id) { return id == 0x0102 || id == 0x0104 || id == 0x0202; }

Pkey parsePublicKey(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The DER must be consumed exactly, so trailing bytes after a valid key reject it. Clearing the
  // error queue keeps stale entries out of a later opensslReason.
  if (key && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) key.reset();
  ERR_clear_error();
  return key;
}

// The text of OpenSSL's most recent error, for a message that names why.
std::string opensslReason() {
  // The error is read and then cleared, so each reason reflects only the failure just reported.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  const char* reason = ERR_reason_error_string(e);
  const char* lib = ERR_lib_error_string(e);
  std::string s = reason ? reason : "malformed certificate";
  if (lib) s = std::string(lib) + ": " + s;
  return s;
}

// A DER element at the cursor: its tag, and its whole encoding or contents.
bool derElement(std::string_view& in, unsigned char& tag, std::string_view& whole,
                std::string_view& contents) {
  if (in.size() < 2) return false;
  tag = static_cast<unsigned char>(in[0]);
  // Short-form lengths are below 0x80; long form allows 1 to 4 length bytes. For 30 82 01 0A, the
  // tag is 0x30, n = 2, len = 266 and hdr = 4. The first check guarantees in.size() >= hdr, so the
  // subtraction cannot wrap.
  size_t len = static_cast<unsigned char>(in[1]);
  size_t hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    hdr += n;
  }
  if (in.size() - hdr < len) return false;
  whole = in.substr(0, hdr + len);
  contents = in.substr(hdr, len);
  in.remove_prefix(hdr + len);
  return true;
}

// The certificate's SubjectPublicKeyInfo exactly as it is encoded in the
// certificate: compared byte for byte with the signer's key, so it must not
// be a re-encoding.
bool rawSubjectPublicKeyInfo(std::string_view cert, std::string_view& spki) {
  unsigned char tag;
  std::string_view whole, certBody, tbs;
  if (!derElement(cert, tag, whole, certBody) || tag != 0x30) return false;
  if (!derElement(certBody, tag, whole, tbs) || tag != 0x30) return false;
  // version [0] (optional), serial, signature, issuer, validity, subject, spki
  std::string_view el;
  if (!derElement(tbs, tag, whole, el)) return false;
  // A leading [0] element is the version, so five more elements precede the key; otherwise the
  // first was the serial and four remain.
  int skip = tag == 0xa0 ? 5 : 4;
  for (int i = 0; i < skip; i++)
    if (!derElement(tbs, tag, whole, el)) return false;
  if (!derElement(tbs, tag, spki, el) || tag != 0x30) return false;
  return true;
}

std::string subjectText(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // RFC 2253 order, with non-ASCII characters written as UTF-8 instead of escaped.
  unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, flags) < 0) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

struct SignerParts {
  std::string_view signedData, signatures, publicKey;
};

Result<SignerParts> splitSigner(std::string_view block, int scheme) {
  Cursor c(block);
  std::string_view seq;
  if (!c.LengthPrefixed(seq)) return Fail(malformedSignature());
  Cursor signers(seq);
  std::string_view signer;
  // The signer sequence must hold exactly one signer; none or several is a refusal.
  if (!signers.LengthPrefixed(signer)) return Fail(invalid("the APK signature has no signer"));
  if (!signers.Empty()) return Fail(invalid("the APK has more than one signer"));
  Cursor s(signer);
  SignerParts parts;
  if (!s.LengthPrefixed(parts.signedData)) return Fail(malformedSignature());
  // v3 places 8 more bytes between the signed data and the signatures; they are skipped unread.
  if (scheme == 3 && !s.Skip(8)) return Fail(malformedSignature());
  if (!s.LengthPrefixed(parts.signatures) || !s.LengthPrefixed(parts.publicKey))
    return Fail(malformedSignature());
  return parts;
}

// Walks a sequence of (algorithm ID, length-prefixed bytes) records.
template <typename Fn>
bool walkAlgorithmRecords(std::string_view seq, Fn&& fn) {
  Cursor c(seq);
  while (!c.Empty()) {
    std::string_view record, value;
    uint32_t id;
    // Each record is length-prefixed and holds a u32 ID followed by a length-prefixed value. fn
    // sees records in order, and any framing fault returns false.
    if (!c.LengthPrefixed(record)) return false;
    Cursor r(record);
    if (!r.U32(id) || !r.LengthPrefixed(value)) return false;
    fn(id, value);
  }
  return true;
}

}  // namespace

std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  // Advances by each decoded sequence's length, so a multi-byte character is never cut in half.
  for (size_t k = 0; k < n && i < s.size(); k++) i += static_cast<size_t>(DecodeRune(s, i).second);
  return std::string(s.substr(0, i));
}

const Error& malformedSignature() {
  // A function-local static, built once on first use.
  static const Error e = invalid("the APK signature is malformed");
  return e;
}

int algorithmRank(uint32_t id) {
  // Higher rank is preferred when a signer offers several signatures; 0 marks an ID that is never
  // verified.
  switch (id) {
    case 0x0103: return 1;
    case 0x0101: return 2;
    case 0x0201: return 3;
    case 0x0104: return 4;
    case 0x0102: return 5;
    case 0x0202: return 6;
    default: return 0;
  }
}

std::string certDigest(std::string_view der) { return HexEncode(digestBytes(DigestAlg::kSHA256, der)); }

Status verify(uint32_t algorithm, std::string_view publicKeyDER, std::string_view data,
              std::string_view sig) {
  // The key type must fit the algorithm: EC for 0x0201/0x0202 and RSA for the rest. The hash is
  // SHA-512 for isSHA512 IDs, otherwise SHA-256.
  if (algorithmRank(algorithm) == 0) return Fail(malformedSignature());
  Pkey key = parsePublicKey(publicKeyDER);
  if (!key) return Fail(malformedSignature());
  bool ecdsa = algorithm == 0x0201 || algorithm == 0x0202;
  int type = EVP_PKEY_get_base_id(key.get());
  if (ecdsa ? type != EVP_PKEY_EC : type != EVP_PKEY_RSA) return Fail(malformedSignature());

  const EVP_MD* md = isSHA512(algorithm) ? EVP_sha512() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return Failf("cannot set up signature verification");
  }
  // These two IDs use PSS, with a salt as long as the digest and MGF1 over the same hash; the
  // other RSA IDs use PKCS#1 v1.5 padding.
  if (algorithm == 0x0101 || algorithm == 0x0102) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
      ERR_clear_error();
      return Failf("cannot set up RSA-PSS verification");
    }
  } else if (!ecdsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return Failf("cannot set up RSA verification");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // EVP_DigestVerify returns 1 only on a match. An ECDSA failure becomes malformedSignature, while
  // an RSA failure carries OpenSSL's reason.
  if (ok == 1) return Ok();
  std::string why = ecdsa ? "" : opensslReason();
  ERR_clear_error();
  if (ecdsa) return Fail(malformedSignature());
  return Failf("rsa verification error: {}", why);
}

Result<Signer> verifyScheme(const RandomAccess& r, const ZipLayout& layout, std::string_view block,
                            int scheme) {
  DOVRANE_ASSIGN(SignerParts parts, splitSigner(block, scheme));
  // The key is parsed here only for its own error message; verify parses it again.
  Pkey key = parsePublicKey(parts.publicKey);
  if (!key) return Fail(invalid("the APK signer's public key cannot be read"));

  std::vector<uint32_t> sigIDs;
  uint32_t keptID = 0;
  std::string_view keptSig;
  int keptRank = 0;
  bool ok = walkAlgorithmRecords(parts.signatures, [&](uint32_t id, std::string_view sig) {
    sigIDs.push_back(id);
    // Only a strictly higher rank replaces, so offered IDs 0x0103 and 0x0202 keep 0x0202; for a
    // repeated ID, the first is kept.
    if (algorithmRank(id) > keptRank) {
      keptRank = algorithmRank(id);
      keptID = id;
      keptSig = sig;
    }
  });
  if (!ok) return Fail(malformedSignature());
  if (keptRank == 0)
    return Fail(invalid("the APK is signed with an algorithm the service does not check (DSA or unknown)"));
  // The signature is checked before signedData is parsed, so the digests and certificate read
  // below are exactly the bytes the signature covers.
  if (!verify(keptID, parts.publicKey, parts.signedData, keptSig))
    return Fail(invalid("the APK signature does not verify"));

  Cursor sd(parts.signedData);
  std::string_view digests, certs;
  if (!sd.LengthPrefixed(digests) || !sd.LengthPrefixed(certs)) return Fail(malformedSignature());
  std::vector<uint32_t> digestIDs;
  std::string_view signedDigest;
  bool found = false;
  ok = walkAlgorithmRecords(digests, [&](uint32_t id, std::string_view d) {
    digestIDs.push_back(id);
    if (id == keptID) {
      signedDigest = d;
      found = true;
    }
  });
  // The digest IDs must equal the signature IDs in the same order, and the kept algorithm must
  // have a digest.
  if (!ok || !found || digestIDs != sigIDs) return Fail(malformedSignature());

  Cursor certSeq(certs);
  if (certSeq.Empty()) return Fail(invalid("the APK signature has no certificate"));
  std::string_view certDER;
  // Only the first certificate is read; it must parse completely.
  if (!certSeq.LengthPrefixed(certDER)) return Fail(malformedSignature());
  auto p = reinterpret_cast<const unsigned char*>(certDER.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certDER.size())));
  if (!cert) return Fail(invalid("the APK signer's certificate cannot be read ({})", firstChars(opensslReason(), 120)));
  if (p != reinterpret_cast<const unsigned char*>(certDER.data() + certDER.size()))
    return Fail(invalid("the APK signer's certificate cannot be read (trailing data after the certificate)"));
  std::string_view spki;
  // The certificate's raw SubjectPublicKeyInfo bytes must equal the signer's key bytes exactly.
  if (!rawSubjectPublicKeyInfo(certDER, spki) || spki != parts.publicKey)
    return Fail(invalid("the APK signer's certificate does not match its key"));

  DigestAlg alg = isSHA512(keptID) ? DigestAlg::kSHA512 : DigestAlg::kSHA256;
  // The whole-file digest uses the kept algorithm's hash and must equal the signed digest.
  DOVRANE_ASSIGN(std::string actual, contentDigest(r, layout, alg));
  if (actual != signedDigest)
    return Fail(invalid("the APK's content does not match its signature (changed after signing)"));
  // The signer is recorded as the SHA-256 hex of the certificate DER and its subject cut to 255
  // code points.
  return Signer{certDigest(certDER), firstChars(subjectText(cert.get()), 255), scheme};
}

}  // namespace dovrane::apk
