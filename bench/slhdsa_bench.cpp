// SLH-DSA-SHA2-128s key generation, signing and verification, with the
// four-lane SHA extensions (when the CPU has them) and with OpenSSL alone.
#include <benchmark/benchmark.h>

#include "signing/slhdsa/sha256_compress.h"
#include "signing/slhdsa/slhdsa.h"

namespace slh = dovrane::signing::slhdsa;

namespace {

// Argument 0 passes false and argument 1 passes true to ForcePortableSha256. The label shows the
// name that Sha256Implementation reports afterwards, so the output says which implementation each
// run actually used, even on a CPU where both arguments end up on the same one.
void setImpl(benchmark::State& state) {
  slh::ForcePortableSha256(state.range(0) != 0);
  state.SetLabel(slh::Sha256Implementation());
}

void BM_KeyGen(benchmark::State& state) {
  setImpl(state);
  // Fixed seeds make every iteration derive the same key, so the runs differ only in the hash
  // implementation.
  slh::Seed a{1}, b{2}, c{3};
  for (auto _ : state) benchmark::DoNotOptimize(slh::KeyGen(a, b, c));
}

void BM_Sign(benchmark::State& state) {
  setImpl(state);
  slh::SecretKey sk = slh::KeyGen({1}, {2}, {3});
  // A 52-byte message, the same in BM_Sign and BM_Verify.
  std::string msg(32 + 20, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(slh::Sign(sk, msg, "minisign"));
}

void BM_Verify(benchmark::State& state) {
  setImpl(state);
  slh::SecretKey sk = slh::KeyGen({1}, {2}, {3});
  std::string msg(32 + 20, 'm');
  // The signature and public key are made once, outside the timed loop, so only Verify is
  // measured.
  std::string sig = slh::Sign(sk, msg, "minisign");
  slh::PublicKey pk = slh::PublicKeyOf(sk);
  for (auto _ : state) {
    bool ok = slh::Verify(pk, msg, "minisign", sig);
    // A rejected signature stops the benchmark instead of reporting the time of a failing path.
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_Compress(benchmark::State& state) {
  setImpl(state);
  slh::Sha256State s = slh::kSha256Init;
  // Only the first byte is 1; the other 63 bytes are zero.
  uint8_t block[64] = {1};
  for (auto _ : state) {
    // Each iteration compresses into the state left by the previous one; DoNotOptimize keeps that
    // state live.
    slh::Sha256Compress(s, block, 1);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Compress4(benchmark::State& state) {
  setImpl(state);
  // Four separate states, one per lane, all fed to one Sha256Compress4 call.
  slh::Sha256State s[4] = {slh::kSha256Init, slh::kSha256Init, slh::kSha256Init, slh::kSha256Init};
  slh::Sha256State* sp[4] = {&s[0], &s[1], &s[2], &s[3]};
  uint8_t blocks[4][64] = {{1}, {2}, {3}, {4}};
  const uint8_t* bp[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
  for (auto _ : state) {
    slh::Sha256Compress4(sp, bp);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

// Every benchmark is registered twice, with arguments 0 and 1, which setImpl turns into the
// implementation choice.
BENCHMARK(BM_KeyGen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compress)->Arg(0)->Arg(1);
BENCHMARK(BM_Compress4)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
