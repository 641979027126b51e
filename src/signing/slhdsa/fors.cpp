// FORS, the few-time signature over the message digest (FIPS 205, section 8).
#include <cstring>
#include <vector>

#include "signing/slhdsa/trees.h"

namespace dovrane::signing::slhdsa {

namespace {

// Leaves per FORS tree, 2^a; tree t's leaves take the global indices from t * 2^a on.
constexpr uint32_t kForsLeaves = 1u << kA;

// base_2b(md, a, k) (Algorithm 4): k indices of a bits each, big-endian.
void forsIndices(const uint8_t md[21], uint32_t idx[kK]) {
  // Reads md a byte at a time and takes a bits from the top of what is buffered. With a = 12, the
  // first index is md[0] << 4 | md[1] >> 4, and the second is (md[1] & 0xf) << 8 | md[2].
  uint32_t bits = 0, total = 0;
  int in = 0;
  for (int i = 0; i < kK; ++i) {
    while (bits < kA) {
      total = (total << 8) | md[in++];
      bits += 8;
    }
    bits -= kA;
    idx[i] = (total >> bits) & (kForsLeaves - 1);
  }
}

Address forsPrfAddress(const Address& adrs, uint32_t index) {
  Address a = adrs;
  // SetTypeAndClear resets the rest of the address, so the key pair is copied back before the
  // index is set.
  a.SetTypeAndClear(kForsPrf);
  a.SetKeyPair(adrs.KeyPair());
  a.SetTreeIndex(index);
  return a;
}

// The T_k of the k tree roots (last part of Algorithm 17).
void forsPublicKey(const HashContext& ctx, const Address& adrs, const uint8_t roots[kK * kN], uint8_t pk[kN]) {
  Address a = adrs;
  a.SetTypeAndClear(kForsRoots);
  a.SetKeyPair(adrs.KeyPair());
  // T_k compresses all k roots (k * n bytes) into the n-byte FORS public key.
  ctx.T(a, roots, kK * kN, pk);
}

}  // namespace

void ForsSign(const HashContext& ctx, const uint8_t skSeed[kN], const uint8_t md[21], const Address& adrs,
              uint8_t* sig, uint8_t pk[kN]) {
  uint32_t idx[kK];
  forsIndices(md, idx);
  std::vector<uint8_t> nodes(size_t{kForsLeaves} * kN);
  uint8_t roots[kK * kN];
  for (int t = 0; t < kK; ++t) {
    // Each tree's part of the signature is the revealed secret, then a authentication nodes: (a +
    // 1) * n bytes.
    uint8_t* out = sig + t * (kA + 1) * kN;
    uint32_t first = t * kForsLeaves;
    // Leaves (fors_skGen then F, as in fors_node with z = 0), four at a time.
    for (uint32_t i = 0; i < kForsLeaves; i += 4) {
      Address prf[4], leaf[4];
      const Address* prfP[4];
      const Address* leafP[4];
      const uint8_t* seeds[4];
      uint8_t* x[4];
      for (int l = 0; l < 4; ++l) {
        prf[l] = forsPrfAddress(adrs, first + i + l);
        leaf[l] = adrs;
        leaf[l].SetTreeHeight(0);
        leaf[l].SetTreeIndex(first + i + l);
        prfP[l] = &prf[l];
        leafP[l] = &leaf[l];
        seeds[l] = skSeed;
        x[l] = nodes.data() + (i + l) * kN;
      }
      ctx.F4(prfP, seeds, x);
      // The revealed secret is copied before the second F4 overwrites x in place with the leaf.
      if (idx[t] / 4 == i / 4) std::memcpy(out, x[idx[t] % 4], kN);  // the revealed secret
      ctx.F4(leafP, x, x);
    }
    Address node = adrs;
    for (int z = 1; z <= kA; ++z) {
      // The sibling at height z - 1 is copied before this level is built, because building it
      // overwrites the level below: node i goes into slot i after slots 2i and 2i + 1 have been
      // read.
      std::memcpy(out + z * kN, nodes.data() + ((idx[t] >> (z - 1)) ^ 1) * kN, kN);
      node.SetTreeHeight(z);
      uint32_t count = kForsLeaves >> z;
      for (uint32_t i = 0; i < count; ++i) {
        // Tree indices run across all k trees: t * count + i.
        node.SetTreeIndex(t * count + i);
        ctx.H(node, nodes.data() + 2 * i * kN, nodes.data() + i * kN);
      }
    }
    // After a levels, the root sits in slot 0.
    std::memcpy(roots + t * kN, nodes.data(), kN);
  }
  forsPublicKey(ctx, adrs, roots, pk);
}

void ForsPkFromSig(const HashContext& ctx, const uint8_t* sig, const uint8_t md[21], const Address& adrs,
                   uint8_t pk[kN]) {
  uint32_t idx[kK];
  forsIndices(md, idx);
  uint8_t roots[kK * kN];
  for (int t = 0; t < kK; ++t) {
    const uint8_t* part = sig + t * (kA + 1) * kN;
    const uint8_t* auth = part + kN;
    uint8_t buf[2 * kN];
    Address a = adrs;
    // The same global leaf index that ForsSign used for this tree.
    uint32_t index = t * kForsLeaves + idx[t];
    a.SetTreeHeight(0);
    a.SetTreeIndex(index);
    ctx.F(a, part, buf);
    for (int j = 0; j < kA; ++j) {
      a.SetTreeHeight(j + 1);
      // Bit j of the index tells which side the current node is on: even puts the authentication
      // node on the right, odd on the left.
      if ((idx[t] >> j) % 2 == 0) {
        std::memcpy(buf + kN, auth + j * kN, kN);
      } else {
        std::memcpy(buf + kN, buf, kN);
        std::memcpy(buf, auth + j * kN, kN);
      }
      // Halving gives the parent's index for the next H call.
      index /= 2;
      a.SetTreeIndex(index);
      ctx.H(a, buf, buf);
    }
    std::memcpy(roots + t * kN, buf, kN);
  }
  forsPublicKey(ctx, adrs, roots, pk);
}

}  // namespace dovrane::signing::slhdsa
