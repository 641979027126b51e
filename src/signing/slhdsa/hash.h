// The tweakable hash functions of SLH-DSA-SHA2-128s (FIPS 205, section
// 11.2.1) and the compressed address ADRSc they are keyed with.
//
// Every F, H and PRF call hashes PK.seed padded to a full block, then ADRSc
// and the input. The state after that first block is the same for a whole
// key, so a HashContext computes it once; each F, H and PRF then costs a
// single compression. Not thread-safe: one context per thread (copying is
// cheap).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "signing/slhdsa/params.h"
#include "signing/slhdsa/sha256_compress.h"

namespace dovrane::signing::slhdsa {

enum AddressType : uint8_t {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

// ADRSc, kept in its 22-byte compressed form since only that form is ever
// hashed: layer (1), tree address (8), type (1), key pair (4), chain address
// or tree height (4), hash address or tree index (4), all big-endian.
struct Address {
  uint8_t b[22] = {};

  void SetLayer(uint32_t layer) { b[0] = static_cast<uint8_t>(layer); }
  void SetTree(uint64_t tree) {
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(tree >> (56 - 8 * i));
  }
  // setTypeAndClear: the type changes and the last three words are zeroed.
  void SetTypeAndClear(AddressType t) {
    b[9] = t;
    std::memset(b + 10, 0, 12);
  }
  void SetKeyPair(uint32_t v) { put(10, v); }
  void SetChain(uint32_t v) { put(14, v); }
  void SetTreeHeight(uint32_t v) { put(14, v); }
  void SetHash(uint32_t v) { put(18, v); }
  void SetTreeIndex(uint32_t v) { put(18, v); }
  uint32_t KeyPair() const { return get(10); }
  uint32_t TreeIndex() const { return get(18); }

 private:
  void put(int at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  }
  uint32_t get(int at) const {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  }
};

class HashContext {
 public:
  explicit HashContext(const uint8_t pkSeed[kN]);

  // F(PK.seed, ADRS, M1) and PRF(PK.seed, SK.seed, ADRS): one n-byte input.
  void F(const Address& adrs, const uint8_t in[kN], uint8_t out[kN]) const;
  // Four F (or PRF) calls at once, on independent inputs.
  void F4(const Address* const a[4], const uint8_t* const in[4], uint8_t* const out[4]) const;
  void PRF(const Address& adrs, const uint8_t skSeed[kN], uint8_t out[kN]) const { F(adrs, skSeed, out); }
  // H(PK.seed, ADRS, M2): a 2n-byte input.
  void H(const Address& adrs, const uint8_t in[2 * kN], uint8_t out[kN]) const;
  // T_l(PK.seed, ADRS, M_l): any multiple of n bytes.
  void T(const Address& adrs, const uint8_t* in, size_t len, uint8_t out[kN]) const;

  const uint8_t* PkSeed() const { return pkSeed_; }

 private:
  uint8_t pkSeed_[kN];
  Sha256State seeded_;  // after PK.seed || toByte(0, 64 - n)
};

// H_msg(R, PK.seed, PK.root, M) = MGF1-SHA-256(R || PK.seed ||
// SHA-256(R || PK.seed || PK.root || M), m); M given in parts.
void HashMessage(const uint8_t r[kN], const uint8_t pk[2 * kN], std::initializer_list<std::string_view> msg,
                 uint8_t out[kM]);
// PRF_msg(SK.prf, opt_rand, M) = Trunc_n(HMAC-SHA-256(SK.prf, opt_rand || M)).
void PrfMessage(const uint8_t skPrf[kN], const uint8_t optRand[kN], std::initializer_list<std::string_view> msg,
                uint8_t out[kN]);

}  // namespace dovrane::signing::slhdsa
