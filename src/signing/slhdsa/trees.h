// The building blocks of SLH-DSA below the top-level algorithms: WOTS+,
// XMSS, the hypertree and FORS (FIPS 205, sections 5 to 8). Signing builds
// each tree once, bottom up, and takes the authentication path and root from
// it, instead of FIPS 205's recursive xmss_node / fors_node.
// Not thread-safe per HashContext; otherwise pure.
#pragma once

#include <cstdint>

#include "signing/slhdsa/hash.h"

namespace dovrane::signing::slhdsa {

// The root of the XMSS tree (layer, tree), and when auth is not null the
// authentication path of leaf `leaf` (h' nodes).
void XmssTree(const HashContext& ctx, const uint8_t skSeed[kN], uint32_t layer, uint64_t tree, uint32_t leaf,
              uint8_t* auth, uint8_t root[kN]);

// ht_sign (Algorithm 12): the hypertree signature of msg (n bytes).
void HypertreeSign(const HashContext& ctx, const uint8_t skSeed[kN], const uint8_t msg[kN], uint64_t idxTree,
                   uint32_t idxLeaf, uint8_t* sig);
// ht_verify (Algorithm 13).
bool HypertreeVerify(const HashContext& ctx, const uint8_t msg[kN], const uint8_t* sig, uint64_t idxTree,
                     uint32_t idxLeaf, const uint8_t pkRoot[kN]);

// fors_sign (Algorithm 16) followed by fors_pkFromSig: writes the FORS
// signature of md and returns the FORS public key in pk. adrs carries the
// tree address, type FORS_TREE and the key pair.
void ForsSign(const HashContext& ctx, const uint8_t skSeed[kN], const uint8_t md[21], const Address& adrs,
              uint8_t* sig, uint8_t pk[kN]);
// fors_pkFromSig (Algorithm 17).
void ForsPkFromSig(const HashContext& ctx, const uint8_t* sig, const uint8_t md[21], const Address& adrs,
                   uint8_t pk[kN]);

}  // namespace dovrane::signing::slhdsa
