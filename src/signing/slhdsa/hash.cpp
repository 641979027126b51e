/*
 * Implements the SLH-DSA tweakable hashes over SHA-256 and the two message functions. The
 * constructor compresses PK.seed's zero-padded block once into seeded_. F, H, F4 and PRF each copy
 * that state, build one final block with lastBlock, compress it and keep the first n digest bytes.
 * T resumes a streaming Sha256 from the same state. HashMessage and PrfMessage start from the
 * standard initial state.
 */
#include "signing/slhdsa/hash.h"

namespace dovrane::signing::slhdsa {

namespace {

// The final block of a hash whose first block was the padded PK.seed: ADRSc,
// the input and SHA-256 padding, for inputs that fit (n and 2n bytes).
inline void lastBlock(uint8_t block[64], const Address& adrs, const uint8_t* in, size_t len) {
  // Requires sizeof adrs.b + len to be at most 55, so the 0x80 byte and the 8-byte length fit in
  // this block. With n = 16, used is 38 and the length is (64 + 38) * 8 = 816 bits; with 2n, used
  // is 54 and it is 944. The 64 counts the PK.seed block.
  std::memcpy(block, adrs.b, sizeof adrs.b);
  std::memcpy(block + sizeof adrs.b, in, len);
  size_t used = sizeof adrs.b + len;
  block[used] = 0x80;
  std::memset(block + used + 1, 0, 56 - used - 1);
  uint64_t bits = (64 + used) * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

// Writes the first kN / 4 = 4 state words big-endian, which are the first 16 bytes of the digest.
inline void truncate(const Sha256State& s, uint8_t out[kN]) {
  for (int i = 0; i < kN / 4; ++i) {
    out[4 * i] = static_cast<uint8_t>(s.h[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(s.h[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(s.h[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(s.h[i]);
  }
}

}  // namespace

HashContext::HashContext(const uint8_t pkSeed[kN]) {
  std::memcpy(pkSeed_, pkSeed, kN);
  uint8_t block[64] = {};
  std::memcpy(block, pkSeed, kN);
  seeded_ = kSha256Init;
  Sha256Compress(seeded_, block, 1);
}

// in and out may be the same buffer, because the input is copied into block before out is written;
// the in-place calls ctx.F(adrs, x, x) rely on this.
void HashContext::F(const Address& adrs, const uint8_t in[kN], uint8_t out[kN]) const {
  uint8_t block[64];
  lastBlock(block, adrs, in, kN);
  Sha256State s = seeded_;
  Sha256Compress(s, block, 1);
  truncate(s, out);
}

void HashContext::F4(const Address* const a[4], const uint8_t* const in[4], uint8_t* const out[4]) const {
  uint8_t blocks[4][64];
  Sha256State st[4] = {seeded_, seeded_, seeded_, seeded_};
  Sha256State* sp[4];
  const uint8_t* bp[4];
  for (int i = 0; i < 4; ++i) {
    lastBlock(blocks[i], *a[i], in[i], kN);
    sp[i] = &st[i];
    bp[i] = blocks[i];
  }
  Sha256Compress4(sp, bp);
  for (int i = 0; i < 4; ++i) truncate(st[i], out[i]);
}

void HashContext::H(const Address& adrs, const uint8_t in[2 * kN], uint8_t out[kN]) const {
  uint8_t block[64];
  lastBlock(block, adrs, in, 2 * kN);
  Sha256State s = seeded_;
  Sha256Compress(s, block, 1);
  truncate(s, out);
}

void HashContext::T(const Address& adrs, const uint8_t* in, size_t len, uint8_t out[kN]) const {
  Sha256 sha(seeded_, 64);
  sha.Update(adrs.b, sizeof adrs.b);
  sha.Update(in, len);
  uint8_t full[32];
  sha.Final(full);
  std::memcpy(out, full, kN);
}

void HashMessage(const uint8_t r[kN], const uint8_t pk[2 * kN], std::initializer_list<std::string_view> msg,
                 uint8_t out[kM]) {
  Sha256 inner;
  inner.Update(r, kN);
  inner.Update(pk, 2 * kN);
  for (std::string_view part : msg) inner.Update(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  // seed is r || PK.seed || inner digest || 4-byte counter, 68 bytes in all; only pk's first n
  // bytes (PK.seed) go here, while all 2n went into the inner hash.
  uint8_t seed[kN + kN + 32 + 4];
  std::memcpy(seed, r, kN);
  std::memcpy(seed + kN, pk, kN);  // PK.seed
  inner.Final(seed + 2 * kN);
  // MGF1 with one 32-byte block is enough for m = 30: counter 0 only.
  std::memset(seed + 2 * kN + 32, 0, 4);
  Sha256 mgf;
  mgf.Update(seed, sizeof seed);
  uint8_t block[32];
  mgf.Final(block);
  std::memcpy(out, block, kM);
}

void PrfMessage(const uint8_t skPrf[kN], const uint8_t optRand[kN], std::initializer_list<std::string_view> msg,
                uint8_t out[kN]) {
  // HMAC-SHA-256 with the 16-byte key zero-extended to one 64-byte block.
  uint8_t ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    uint8_t k = i < kN ? skPrf[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Sha256 inner;
  inner.Update(ipad, 64);
  inner.Update(optRand, kN);
  for (std::string_view part : msg) inner.Update(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  uint8_t innerDigest[32];
  inner.Final(innerDigest);
  Sha256 outer;
  outer.Update(opad, 64);
  outer.Update(innerDigest, 32);
  uint8_t full[32];
  outer.Final(full);
  std::memcpy(out, full, kN);
}

}  // namespace dovrane::signing::slhdsa
