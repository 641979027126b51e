/*
 * Provides the SHA-256 compression two ways, with a streaming hasher built on top. Sha256Compress
 * always uses OpenSSL's block function. Sha256Compress4 sends four single-block lanes through
 * shaNiLanes when the CPU check found the SHA extensions and forcePortable is unset; otherwise it
 * loops over the OpenSSL path. Sha256 buffers input into 64-byte blocks, passes whole blocks to
 * Sha256Compress and pads in Final.
 */
#include "signing/slhdsa/sha256_compress.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace dovrane::signing::slhdsa {

namespace {

alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Lanes of independent compressions run in lock step so that the SHA
// instructions of one lane fill the latency of the other's.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) inline void shaNiLanes(Sha256State* const* st,
                                                                   const uint8_t* const* data) {
  // Shuffle mask that reverses the bytes inside each 32-bit word, turning the block's big-endian
  // words into native order.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N], abefSave[N], cdghSave[N], w[N][4];
  for (int l = 0; l < N; ++l) {
    // The instructions want the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st[l]->h[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st[l]->h[4]));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // The shuffles and the alignr/blend pair regroup H0..H7 into the ABEF and CDGH layout; the
    // copies feed the final feed-forward addition.
    abef[l] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[l] = _mm_blend_epi16(efgh, cdab, 0xF0);
    abefSave[l] = abef[l];
    cdghSave[l] = cdgh[l];
  }
  // Sixteen groups of four rounds each. Groups 0 to 3 load the block, and later groups extend the
  // schedule in a ring of four vectors, where w[l][g & 3] still holds group g - 4's words.
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g]));
    for (int l = 0; l < N; ++l) {
      __m128i m;
      if (g < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + 16 * g)), byteSwap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        __m128i prev1 = w[l][(g - 1) & 3], prev2 = w[l][(g - 2) & 3];
        // For g = 4, msg1 combines groups 0 and 1, the alignr takes W[t-7..t-4] from groups 2 and
        // 3, and msg2 adds the s1 terms from group 3.
        m = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g - 3) & 3]);
        m = _mm_add_epi32(m, _mm_alignr_epi8(prev1, prev2, 4));
        m = _mm_sha256msg2_epu32(m, prev1);
      }
      w[l][g & 3] = m;
      __m128i wk = _mm_add_epi32(m, k);
      cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], wk);
      abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(wk, 0x0E));
    }
  }
  for (int l = 0; l < N; ++l) {
    __m128i a = _mm_add_epi32(abef[l], abefSave[l]);
    __m128i c = _mm_add_epi32(cdgh[l], cdghSave[l]);
    __m128i feba = _mm_shuffle_epi32(a, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(c, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&st[l]->h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&st[l]->h[4]), _mm_alignr_epi8(dchg, feba, 8));
  }
}

void compressPortable(Sha256State& s, const uint8_t* data, size_t blocks) {
  // OpenSSL's block function is the portable path; it is deprecated only as
  // a public name, and the low-level state is exactly what is needed here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  std::memcpy(ctx.h, s.h, sizeof s.h);
  for (size_t i = 0; i < blocks; ++i) SHA256_Transform(&ctx, data + 64 * i);
  std::memcpy(s.h, ctx.h, sizeof s.h);
#pragma GCC diagnostic pop
}

bool detectShaNi() {
  unsigned a, b, c, d;
  // CPUID leaf 1 ECX bits 9 and 19 report SSSE3 and SSE4.1, and leaf 7 subleaf 0 EBX bit 29
  // reports SHA; shaNiLanes' target attribute needs all three.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

const bool kHaveShaNi = detectShaNi();
std::atomic<bool> forcePortable{false};

// A relaxed load is enough because either path gives the same digests; kHaveShaNi is fixed during
// static initialization.
inline bool useShaNi() { return kHaveShaNi && !forcePortable.load(std::memory_order_relaxed); }

}  // namespace

void Sha256Compress(Sha256State& s, const uint8_t* data, size_t blocks) {
  // One lane alone gains nothing from our interleaving, and OpenSSL's own
  // block function (which uses the SHA extensions too) measured faster.
  compressPortable(s, data, blocks);
}

void Sha256Compress4(Sha256State* const s[4], const uint8_t* const blocks[4]) {
  if (!useShaNi()) {
    for (int i = 0; i < 4; ++i) compressPortable(*s[i], blocks[i], 1);
    return;
  }
  shaNiLanes<4>(s, blocks);
}

const char* Sha256Implementation() { return useShaNi() ? "sha-ni" : "openssl"; }

void ForcePortableSha256(bool force) { forcePortable.store(force); }

void Sha256::Update(const uint8_t* p, size_t n) {
  // total_ counts every byte, including a resumed state's absorbed prefix. Example: with fill_ =
  // 10 and n = 100, 54 bytes complete the buffer, which is compressed, and the other 46 bytes are
  // buffered.
  total_ += n;
  if (fill_ > 0) {
    size_t take = std::min(n, 64 - fill_);
    std::memcpy(buf_ + fill_, p, take);
    fill_ += take;
    p += take;
    n -= take;
    if (fill_ < 64) return;
    Sha256Compress(state_, buf_, 1);
    fill_ = 0;
  }
  if (n >= 64) {
    Sha256Compress(state_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(buf_, p, n);
  fill_ = n;
}

void Sha256::Final(uint8_t out[32]) {
  // The bit count is taken before the padding goes through Update, which also adds to total_. With
  // fill_ = 38, padLen is 18 and 26 bytes finish the block. With fill_ = 60, padLen is 60 and the
  // padding spills into a second block. The largest case, fill_ = 56, needs 64 + 8 = 72 bytes.
  uint64_t bits = total_ * 8;
  uint8_t pad[72] = {0x80};
  size_t padLen = (fill_ < 56) ? 56 - fill_ : 120 - fill_;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(pad, padLen + 8);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_.h[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_.h[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_.h[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_.h[i]);
  }
}

}  // namespace dovrane::signing::slhdsa
