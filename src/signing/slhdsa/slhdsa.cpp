/*
 * Connects the hash and tree layers into key generation, signing and verification for the pure
 * interface. Signing derives R with PrfMessage, hashes R, the public key and M' into a 30-byte
 * digest, and splits that into the FORS message and the hypertree indices. It then writes R, the
 * FORS signature and the hypertree signature in that order into one buffer. Verification walks the
 * same layout back to PK.root.
 */
#include "signing/slhdsa/slhdsa.h"

#include <sodium.h>

#include <cstring>

#include "signing/slhdsa/hash.h"
#include "signing/slhdsa/trees.h"
#include "util/random.h"

namespace dovrane::signing::slhdsa {

namespace {

// These hold 168 FORS index bits, 54 tree-index bits and 9 leaf-index bits, each rounded up to
// whole bytes.
constexpr int kMdBytes = (kK * kA + 7) / 8;                   // 21
constexpr int kTreeBytes = (kH - kHPrime + 7) / 8;            // 7
constexpr int kLeafBytes = (kHPrime + 7) / 8;                 // 2

struct DigestParts {
  const uint8_t* md;
  uint64_t idxTree;
  uint32_t idxLeaf;
};

// Splits H_msg's output as Algorithms 19 and 20 do.
DigestParts splitDigest(const uint8_t digest[kM]) {
  uint64_t tree = 0;
  for (int i = 0; i < kTreeBytes; ++i) tree = tree << 8 | digest[kMdBytes + i];
  uint32_t leaf = 0;
  for (int i = 0; i < kLeafBytes; ++i) leaf = leaf << 8 | digest[kMdBytes + kTreeBytes + i];
  // Masks the 56 bits read to 54 and the 16 bits to 9, so idxLeaf is 0..511; md points into
  // digest, which must outlive the result.
  return {digest, tree & ((uint64_t{1} << (kH - kHPrime)) - 1), leaf & ((1u << kHPrime) - 1)};
}

Address forsAddress(const DigestParts& p) {
  Address a;
  a.SetTree(p.idxTree);
  // The layer stays zero from the default. SetTypeAndClear must precede SetKeyPair because it
  // zeroes the key-pair bytes.
  a.SetTypeAndClear(kForsTree);
  a.SetKeyPair(p.idxLeaf);
  return a;
}

// The pure interface's prefix of M': 0x00 || len(ctx).
std::string_view prefix(std::string_view ctx, char (&buf)[2]) {
  buf[0] = 0;
  // Callers reject ctx longer than 255 bytes first, so the length fits in one byte; buf must
  // outlive the returned view.
  buf[1] = static_cast<char>(ctx.size());
  return {buf, 2};
}

}  // namespace

SecretKey KeyGen(const Seed& skSeed, const Seed& skPrf, const Seed& pkSeed) {
  SecretKey sk;
  std::memcpy(sk.data(), skSeed.data(), kN);
  std::memcpy(sk.data() + kN, skPrf.data(), kN);
  std::memcpy(sk.data() + 2 * kN, pkSeed.data(), kN);
  HashContext ctx(pkSeed.data());
  // PK.root is the root of tree 0 on the top layer. No authentication path is wanted, so auth is
  // null.
  XmssTree(ctx, skSeed.data(), kD - 1, 0, 0, nullptr, sk.data() + 3 * kN);
  return sk;
}

SecretKey GenerateKey() {
  Seed seeds[3];
  for (Seed& s : seeds) RandomBytes(s.data(), s.size());
  SecretKey sk = KeyGen(seeds[0], seeds[1], seeds[2]);
  sodium_memzero(seeds, sizeof seeds);
  return sk;
}

PublicKey PublicKeyOf(const SecretKey& sk) {
  PublicKey pk;
  std::memcpy(pk.data(), sk.data() + 2 * kN, pk.size());
  return pk;
}

std::string Sign(const SecretKey& sk, std::string_view msg, std::string_view ctx) {
  Seed addrnd;
  RandomBytes(addrnd.data(), addrnd.size());
  return SignWith(sk, msg, ctx, addrnd);
}

// slh_sign_internal (Algorithm 19) over M' = 0x00 || len(ctx) || ctx || msg.
std::string SignWith(const SecretKey& sk, std::string_view msg, std::string_view ctx, const Seed& addrnd) {
  if (ctx.size() > 255) return {};
  const uint8_t* skSeed = sk.data();
  const uint8_t* skPrf = sk.data() + kN;
  const uint8_t* pk = sk.data() + 2 * kN;
  char pre[2];
  std::string sig(kSignatureBytes, '\0');
  uint8_t* out = reinterpret_cast<uint8_t*>(sig.data());

  // R goes straight into the signature's first n bytes, where HashMessage here and Verify both
  // read it.
  PrfMessage(skPrf, addrnd.data(), {prefix(ctx, pre), ctx, msg}, out);  // R
  uint8_t digest[kM];
  HashMessage(out, pk, {prefix(ctx, pre), ctx, msg}, digest);
  DigestParts parts = splitDigest(digest);

  HashContext hc(pk);
  uint8_t forsPk[kN];
  ForsSign(hc, skSeed, parts.md, forsAddress(parts), out + kN, forsPk);
  HypertreeSign(hc, skSeed, forsPk, parts.idxTree, parts.idxLeaf, out + kN + kForsSigBytes);
  return sig;
}

// slh_verify_internal (Algorithm 20) over M'.
bool Verify(const PublicKey& pk, std::string_view msg, std::string_view ctx, std::string_view sig) {
  if (ctx.size() > 255 || sig.size() != kSignatureBytes) return false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(sig.data());
  char pre[2];
  uint8_t digest[kM];
  HashMessage(in, pk.data(), {prefix(ctx, pre), ctx, msg}, digest);
  DigestParts parts = splitDigest(digest);

  HashContext hc(pk.data());
  uint8_t forsPk[kN];
  ForsPkFromSig(hc, in + kN, parts.md, forsAddress(parts), forsPk);
  return HypertreeVerify(hc, forsPk, in + kN + kForsSigBytes, parts.idxTree, parts.idxLeaf, pk.data() + kN);
}

}  // namespace dovrane::signing::slhdsa
