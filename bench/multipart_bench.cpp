// Throughput of the multipart reader on one 256 MiB part of random bytes,
// beside a plain read of the same bytes from the same in-memory stream (one
// memcpy per chunk), so the ratio shows what delimiter scanning and the extra
// copy through the reader's buffer add. Prints ratios; never fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "protocol/multipart.h"

using namespace dovrane;

namespace {

constexpr size_t kPartSize = 256 << 20;
const std::string kHead = "--XyZbench\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
const std::string kTail = "\r\n--XyZbench--\r\n";

// The whole body, built once: head, random content, closing delimiter.
const std::string& body() {
  static const std::string b = [] {
    std::string s = kHead;
    s.resize(kHead.size() + kPartSize);
    std::mt19937_64 rng(42);
    for (size_t i = kHead.size(); i + 8 <= s.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s + kTail;
  }();
  return b;
}

// Reads a string without copying it first.
class ViewReader : public ReadStream {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void BM_PlainRead(benchmark::State& state) {
  const std::string& b = body();
  std::vector<char> buf(128 << 10);
  for (auto _ : state) {
    ViewReader src(std::string_view(b).substr(kHead.size(), kPartSize));
    size_t total = 0;
    while (size_t n = *src.Read(buf.data(), buf.size())) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_MultipartPart(benchmark::State& state) {
  const std::string& b = body();
  std::vector<char> buf(128 << 10);
  for (auto _ : state) {
    ViewReader src(b);
    MultipartReader r(src, "XyZbench");
    auto h = r.NextPart();
    if (!h || !*h) state.SkipWithError("no part");
    size_t total = 0;
    while (true) {
      auto n = r.Part().Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != kPartSize || !r.NextPart()) state.SkipWithError("wrong part");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}
BENCHMARK(BM_MultipartPart)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return dovrane::bench::RunWithRatios(argc, argv, [](const dovrane::bench::RatioReporter& rep) {
    double plain = rep.At("BM_PlainRead"), part = rep.At("BM_MultipartPart");
    if (plain > 0 && part > 0) {
      // Times are in milliseconds, the benchmarks' unit.
      std::printf("\nmultipart part: %.0f MiB/s; plain read: %.0f MiB/s\n", 256e3 / part, 256e3 / plain);
      std::printf("multipart part / plain read: %.2f\n", part / plain);
    }
  });
}
