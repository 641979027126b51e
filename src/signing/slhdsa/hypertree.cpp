// WOTS+, XMSS and the hypertree (FIPS 205, sections 5, 6 and 7).
#include <cstring>

#include "signing/slhdsa/trees.h"

namespace dovrane::signing::slhdsa {

namespace {

constexpr uint32_t kLeaves = 1u << kHPrime;

// The base-w digits of an n-byte message followed by its checksum digits
// (base_2b with b = lg_w, Algorithms 7 and 10).
void wotsDigits(const uint8_t msg[kN], uint8_t digits[kLen]) {
  unsigned csum = 0;
  for (int i = 0; i < kN; ++i) {
    digits[2 * i] = msg[i] >> 4;
    digits[2 * i + 1] = msg[i] & 15;
  }
  for (int i = 0; i < kLen1; ++i) csum += kW - 1 - digits[i];
  csum <<= (8 - (kLen2 * kLgW) % 8) % 8;
  digits[kLen1] = (csum >> 12) & 15;
  digits[kLen1 + 1] = (csum >> 8) & 15;
  digits[kLen1 + 2] = (csum >> 4) & 15;
}

Address wotsAddress(const Address& tree, AddressType type, uint32_t leaf) {
  Address a = tree;
  a.SetTypeAndClear(type);
  a.SetKeyPair(leaf);
  return a;
}

// wots_pkGen (Algorithm 6) for four neighbouring leaves at once, so that
// four chains of equal length run in lock step.
void wotsLeaves4(const HashContext& ctx, const uint8_t skSeed[kN], const Address& tree, uint32_t leaf,
                 uint8_t* out) {
  constexpr int kLanes = 4;
  uint8_t tmp[kLanes][kLen * kN];
  Address prf[kLanes], hash[kLanes];
  const Address* prfP[kLanes];
  const Address* hashP[kLanes];
  const uint8_t* seeds[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    prf[l] = wotsAddress(tree, kWotsPrf, leaf + l);
    hash[l] = wotsAddress(tree, kWotsHash, leaf + l);
    prfP[l] = &prf[l];
    hashP[l] = &hash[l];
    seeds[l] = skSeed;
  }
  for (int i = 0; i < kLen; ++i) {
    uint8_t* x[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      x[l] = tmp[l] + i * kN;
      prf[l].SetChain(i);
      hash[l].SetChain(i);
    }
    ctx.F4(prfP, seeds, x);  // PRF: the chains' secret starts
    for (int j = 0; j < kW - 1; ++j) {
      for (Address& h : hash) h.SetHash(j);
      ctx.F4(hashP, x, x);
    }
  }
  for (int l = 0; l < kLanes; ++l) ctx.T(wotsAddress(tree, kWotsPk, leaf + l), tmp[l], sizeof tmp[l], out + l * kN);
}

// chain (Algorithm 5): s steps from position i.
void chain(const HashContext& ctx, Address& adrs, uint8_t x[kN], int i, int s) {
  for (int j = i; j < i + s; ++j) {
    adrs.SetHash(j);
    ctx.F(adrs, x, x);
  }
}

// wots_sign (Algorithm 10).
void wotsSign(const HashContext& ctx, const uint8_t skSeed[kN], const Address& tree, uint32_t leaf,
              const uint8_t msg[kN], uint8_t* sig) {
  uint8_t digits[kLen];
  wotsDigits(msg, digits);
  Address prf = wotsAddress(tree, kWotsPrf, leaf), hash = wotsAddress(tree, kWotsHash, leaf);
  for (int i = 0; i < kLen; ++i) {
    prf.SetChain(i);
    ctx.PRF(prf, skSeed, sig + i * kN);
    hash.SetChain(i);
    chain(ctx, hash, sig + i * kN, 0, digits[i]);
  }
}

// wots_pkFromSig (Algorithm 8).
void wotsPkFromSig(const HashContext& ctx, const uint8_t* sig, const uint8_t msg[kN], const Address& tree,
                   uint32_t leaf, uint8_t pk[kN]) {
  uint8_t digits[kLen], tmp[kLen * kN];
  wotsDigits(msg, digits);
  std::memcpy(tmp, sig, sizeof tmp);
  Address hash = wotsAddress(tree, kWotsHash, leaf);
  for (int i = 0; i < kLen; ++i) {
    hash.SetChain(i);
    chain(ctx, hash, tmp + i * kN, digits[i], kW - 1 - digits[i]);
  }
  ctx.T(wotsAddress(tree, kWotsPk, leaf), tmp, sizeof tmp, pk);
}

Address treeAddress(uint32_t layer, uint64_t tree) {
  Address a;
  a.SetLayer(layer);
  a.SetTree(tree);
  return a;
}

// xmss_pkFromSig (Algorithm 11): the root that a WOTS+ signature and its
// authentication path lead to.
void xmssPkFromSig(const HashContext& ctx, uint32_t leaf, const uint8_t* sig, const uint8_t msg[kN],
                   const Address& tree, uint8_t root[kN]) {
  uint8_t buf[2 * kN];
  wotsPkFromSig(ctx, sig, msg, tree, leaf, buf);
  const uint8_t* auth = sig + kWotsSigBytes;
  Address adrs = tree;
  adrs.SetTypeAndClear(kTree);
  uint32_t index = leaf;
  for (int k = 0; k < kHPrime; ++k) {
    adrs.SetTreeHeight(k + 1);
    if ((leaf >> k) % 2 == 0) {
      std::memcpy(buf + kN, auth + k * kN, kN);
    } else {
      std::memcpy(buf + kN, buf, kN);
      std::memcpy(buf, auth + k * kN, kN);
    }
    index /= 2;
    adrs.SetTreeIndex(index);
    ctx.H(adrs, buf, buf);
  }
  std::memcpy(root, buf, kN);
}

}  // namespace

void XmssTree(const HashContext& ctx, const uint8_t skSeed[kN], uint32_t layer, uint64_t tree, uint32_t leaf,
              uint8_t* auth, uint8_t root[kN]) {
  uint8_t nodes[kLeaves * kN];
  Address base = treeAddress(layer, tree);
  for (uint32_t i = 0; i < kLeaves; i += 4) wotsLeaves4(ctx, skSeed, base, i, nodes + i * kN);
  Address adrs = base;
  adrs.SetTypeAndClear(kTree);
  for (int z = 1; z <= kHPrime; ++z) {
    if (auth) std::memcpy(auth + (z - 1) * kN, nodes + ((leaf >> (z - 1)) ^ 1) * kN, kN);
    adrs.SetTreeHeight(z);
    // Node i of this level overwrites slot i, whose level-below content
    // (children 2i and 2i+1 sit at or after it) has already been read.
    for (uint32_t i = 0; i < (kLeaves >> z); ++i) {
      adrs.SetTreeIndex(i);
      ctx.H(adrs, nodes + 2 * i * kN, nodes + i * kN);
    }
  }
  std::memcpy(root, nodes, kN);
}

void HypertreeSign(const HashContext& ctx, const uint8_t skSeed[kN], const uint8_t msg[kN], uint64_t idxTree,
                   uint32_t idxLeaf, uint8_t* sig) {
  uint8_t root[kN];
  std::memcpy(root, msg, kN);
  for (int layer = 0; layer < kD; ++layer) {
    Address tree = treeAddress(layer, idxTree);
    uint8_t* xmssSig = sig + layer * kXmssSigBytes;
    // xmss_sign (Algorithm 10): WOTS+ signature of the lower root, then the
    // authentication path; the tree's root signs the next layer.
    wotsSign(ctx, skSeed, tree, idxLeaf, root, xmssSig);
    XmssTree(ctx, skSeed, layer, idxTree, idxLeaf, xmssSig + kWotsSigBytes, root);
    idxLeaf = static_cast<uint32_t>(idxTree % kLeaves);
    idxTree >>= kHPrime;
  }
}

bool HypertreeVerify(const HashContext& ctx, const uint8_t msg[kN], const uint8_t* sig, uint64_t idxTree,
                     uint32_t idxLeaf, const uint8_t pkRoot[kN]) {
  uint8_t node[kN];
  std::memcpy(node, msg, kN);
  for (int layer = 0; layer < kD; ++layer) {
    xmssPkFromSig(ctx, idxLeaf, sig + layer * kXmssSigBytes, node, treeAddress(layer, idxTree), node);
    idxLeaf = static_cast<uint32_t>(idxTree % kLeaves);
    idxTree >>= kHPrime;
  }
  return std::memcmp(node, pkRoot, kN) == 0;
}

}  // namespace dovrane::signing::slhdsa
