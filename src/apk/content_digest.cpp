// The APK Signature Scheme content digest: every 1 MiB chunk of the three
// sections (entries, central directory, end record) is hashed on its own, and
// the chunk digests are hashed together in order. Because the chunks are
// independent, they are hashed on several threads: each worker owns one 1 MiB
// buffer and takes chunk numbers from a shared counter; the chunk digests of
// one window are kept in order and folded into the final digest before the
// next window starts, so memory stays bounded whatever the file's size.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "apk/bytes.h"
#include "apk/signature.h"

namespace dovrane::apk {

namespace {

constexpr int64_t kWindowChunks = 4096;
constexpr unsigned kMaxWorkers = 16;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* md(DigestAlg alg) { return alg == DigestAlg::kSHA512 ? EVP_sha512() : EVP_sha256(); }
size_t mdSize(DigestAlg alg) { return alg == DigestAlg::kSHA512 ? 64 : 32; }

struct Section {
  int64_t offset;   // in the file, or -1 for the in-memory end record
  int64_t length;
  int64_t firstChunk;
};

int64_t chunksOf(int64_t length) { return (length + kChunkSize - 1) / kChunkSize; }

class Digester {
 public:
  Digester(const RandomAccess& r, const std::vector<Section>& sections, std::string_view eocd,
           DigestAlg alg)
      : r_(r), sections_(sections), eocd_(eocd), alg_(alg) {}

  // Hashes chunks [first, last) into out (mdSize bytes each, in order).
  // Returns false when a chunk could not be read or hashed.
  bool Window(int64_t first, int64_t last, std::string& out, unsigned workers) {
    out.assign(static_cast<size_t>(last - first) * mdSize(alg_), '\0');
    std::atomic<int64_t> next{first};
    std::atomic<bool> failed{false};
    auto work = [&] {
      try {
        std::vector<char> buf(static_cast<size_t>(kChunkSize));
        MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx) throw std::bad_alloc();
        for (int64_t i; !failed && (i = next.fetch_add(1)) < last;) {
          char* dst = out.data() + static_cast<size_t>(i - first) * mdSize(alg_);
          if (!chunk(i, buf.data(), ctx.get(), dst)) failed = true;
        }
      } catch (...) {
        failed = true;
      }
    };
    unsigned n = static_cast<unsigned>(std::min<int64_t>(workers, last - first));
    std::vector<std::thread> threads;
    try {
      for (unsigned t = 1; t < n; t++) threads.emplace_back(work);
    } catch (...) {
      failed = true;  // fewer threads than wanted: the ones started still join below
    }
    work();
    for (auto& t : threads) t.join();
    return !failed;
  }

 private:
  bool chunk(int64_t index, char* buf, EVP_MD_CTX* ctx, char* dst) {
    const Section* s = &sections_.back();
    for (const Section& sec : sections_)
      if (index < sec.firstChunk + chunksOf(sec.length)) {
        s = &sec;
        break;
      }
    int64_t start = (index - s->firstChunk) * kChunkSize;
    size_t len = static_cast<size_t>(std::min(kChunkSize, s->length - start));
    const char* data = buf;
    if (s->offset < 0) {
      data = eocd_.data() + start;
    } else {
      auto got = r_.ReadAt(s->offset + start, buf, len);
      if (!got || *got != len) return false;
    }
    char prefix[5] = {static_cast<char>(0xa5)};
    PutLe32(prefix + 1, static_cast<uint32_t>(len));
    unsigned int outLen = 0;
    return EVP_DigestInit_ex(ctx, md(alg_), nullptr) == 1 &&
           EVP_DigestUpdate(ctx, prefix, sizeof prefix) == 1 &&
           EVP_DigestUpdate(ctx, data, len) == 1 &&
           EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(dst), &outLen) == 1;
  }

  const RandomAccess& r_;
  const std::vector<Section>& sections_;
  std::string_view eocd_;
  DigestAlg alg_;
};

unsigned workerCount() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxWorkers);
}

}  // namespace

std::string digestBytes(DigestAlg alg, std::string_view data) {
  std::string out(mdSize(alg), '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md(alg), nullptr);
  return out;
}

Result<std::string> contentDigest(const RandomAccess& r, const ZipLayout& layout, DigestAlg alg) {
  // The signed end record points at the signing block's start, as it did
  // before the block was inserted.
  std::string eocd = layout.eocd;
  if (eocd.size() < 22) return Fail(invalid("the file cannot be read"));
  PutLe32(eocd.data() + 16, static_cast<uint32_t>(layout.blockStart));

  std::vector<Section> sections = {{0, layout.blockStart, 0},
                                   {layout.cdOffset, layout.cdSize, 0},
                                   {-1, static_cast<int64_t>(eocd.size()), 0}};
  int64_t total = 0;
  for (Section& s : sections) {
    s.firstChunk = total;
    total += chunksOf(s.length);
  }
  if (total > kMaxChunks) return Fail(invalid("the APK is too large"));

  MdCtx top(EVP_MD_CTX_new());
  char prefix[5] = {0x5a};
  PutLe32(prefix + 1, static_cast<uint32_t>(total));
  if (!top || EVP_DigestInit_ex(top.get(), md(alg), nullptr) != 1 ||
      EVP_DigestUpdate(top.get(), prefix, sizeof prefix) != 1)
    return Failf("cannot compute the content digest");

  Digester d(r, sections, eocd, alg);
  unsigned workers = workerCount();
  std::string window;
  for (int64_t first = 0; first < total; first += kWindowChunks) {
    int64_t last = std::min(total, first + kWindowChunks);
    if (!d.Window(first, last, window, workers)) return Fail(invalid("the file cannot be read"));
    if (EVP_DigestUpdate(top.get(), window.data(), window.size()) != 1)
      return Failf("cannot compute the content digest");
  }
  std::string out(mdSize(alg), '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(top.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1)
    return Failf("cannot compute the content digest");
  return out;
}

}  // namespace dovrane::apk
