// The parameter set SLH-DSA-SHA2-128s of FIPS 205 (table 2) and the sizes
// that follow from it. Constants only.
#pragma once

#include <cstddef>

namespace dovrane::signing::slhdsa {

inline constexpr int kN = 16;        // n: bytes per hash value
inline constexpr int kH = 63;        // h: hypertree height
inline constexpr int kD = 7;         // d: layers
inline constexpr int kHPrime = 9;    // h': height of one XMSS tree
inline constexpr int kA = 12;        // a: height of one FORS tree
inline constexpr int kK = 14;        // k: FORS trees
inline constexpr int kLgW = 4;       // lg_w
inline constexpr int kW = 16;        // w
inline constexpr int kM = 30;        // m: H_msg output bytes
inline constexpr int kLen1 = 32;     // WOTS+ message chains
inline constexpr int kLen2 = 3;      // WOTS+ checksum chains
inline constexpr int kLen = kLen1 + kLen2;

inline constexpr size_t kWotsSigBytes = size_t{kLen} * kN;
inline constexpr size_t kXmssSigBytes = kWotsSigBytes + size_t{kHPrime} * kN;
inline constexpr size_t kForsSigBytes = size_t{kK} * (kA + 1) * kN;
inline constexpr size_t kPublicKeyBytes = 2 * kN;
inline constexpr size_t kSecretKeyBytes = 4 * kN;
inline constexpr size_t kSignatureBytes = kN + kForsSigBytes + size_t{kD} * kXmssSigBytes;
static_assert(kSignatureBytes == 7856);

}  // namespace dovrane::signing::slhdsa
