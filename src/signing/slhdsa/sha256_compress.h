// The SHA-256 compression function, the one primitive under SLH-DSA's
// hashing. SLH-DSA spends almost all of its time hashing single 64-byte
// blocks, so it calls the compression directly: with the CPU's SHA
// extensions when present (several independent blocks interleaved, which
// hides the instructions' latency), otherwise through OpenSSL's block function.
//
// Thread-safe: pure functions; the dispatch choice is made once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dovrane::signing::slhdsa {

// The SHA-256 chaining value in its standard word order (H0..H7).
struct Sha256State {
  uint32_t h[8];
};

inline constexpr Sha256State kSha256Init = {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}};

// Compresses `blocks` consecutive 64-byte blocks into s.
void Sha256Compress(Sha256State& s, const uint8_t* data, size_t blocks);
// Four independent single-block compressions at once.
void Sha256Compress4(Sha256State* const s[4], const uint8_t* const blocks[4]);

// Which implementation runs the four-lane form ("sha-ni" or "openssl").
const char* Sha256Implementation();
// Forces OpenSSL for every lane (tests compare both); false restores detection.
void ForcePortableSha256(bool force);

// A whole SHA-256 over the compression function, for the few multi-block
// hashes (T_l, H_msg, PRF_msg). Not thread-safe: one hasher per thread.
class Sha256 {
 public:
  Sha256() = default;
  // Continues from a state that has already absorbed `absorbed` bytes (a
  // multiple of 64).
  Sha256(const Sha256State& s, uint64_t absorbed) : state_(s), total_(absorbed) {}
  void Update(const uint8_t* p, size_t n);
  void Final(uint8_t out[32]);

 private:
  Sha256State state_ = kSha256Init;
  uint64_t total_ = 0;
  uint8_t buf_[64];
  size_t fill_ = 0;
};

}  // namespace dovrane::signing::slhdsa
