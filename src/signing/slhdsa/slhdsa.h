// SLH-DSA-SHA2-128s (FIPS 205): key generation from the three seeds, the
// pure signing interface with a context string (hedged or deterministic),
// and verification.
//
// Our own implementation: no packaged library provides SLH-DSA. The
// SHA-256 state after PK.seed's padded block is computed once per call, so
// each F, H and PRF costs one compression (see hash.h).
//
// Thread-safe: pure functions (randomness comes from util/random.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "signing/slhdsa/params.h"

namespace dovrane::signing::slhdsa {

using PublicKey = std::array<uint8_t, kPublicKeyBytes>;  // PK.seed || PK.root
using SecretKey = std::array<uint8_t, kSecretKeyBytes>;  // SK.seed || SK.prf || PK.seed || PK.root
using Seed = std::array<uint8_t, kN>;

// slh_keygen_internal (Algorithm 18): the secret key; the public key is its
// last 2n bytes.
SecretKey KeyGen(const Seed& skSeed, const Seed& skPrf, const Seed& pkSeed);
// slh_keygen (Algorithm 21): the three seeds from the system's random source.
SecretKey GenerateKey();
PublicKey PublicKeyOf(const SecretKey& sk);

// slh_sign (Algorithm 22), hedged with n fresh random bytes. Returns the
// 7856-byte signature, or an empty string when ctx is longer than 255 bytes.
std::string Sign(const SecretKey& sk, std::string_view msg, std::string_view ctx);
// The same with the caller's opt_rand (addrnd); PK.seed for the
// deterministic variant.
std::string SignWith(const SecretKey& sk, std::string_view msg, std::string_view ctx, const Seed& addrnd);

// slh_verify (Algorithm 24). False for a wrong signature length or a
// context longer than 255 bytes.
bool Verify(const PublicKey& pk, std::string_view msg, std::string_view ctx, std::string_view sig);

}  // namespace dovrane::signing::slhdsa
