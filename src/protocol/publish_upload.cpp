#include "protocol/publish_upload.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/http_error.h"
#include "service/errors.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace dovrane::server {
namespace {

using Json = nlohmann::json;

// One entry of "meta": the file part with the same index gets these.
struct FileMeta {
  std::string name, platform, format;
};


constexpr auto readText = jsonfields::ReadString;

// "meta": a JSON array of objects. null, as a whole or as an entry, means
// none / an empty entry, as elsewhere in the system's JSON reading.
Result<std::vector<FileMeta>> decodeMeta(std::string_view data) {
  DOVRANE_ASSIGN(Json doc, ParseJson(data));
  std::vector<FileMeta> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Failf("json: cannot unmarshal {} into a list of file entries", jsonfields::TypeName(doc));
  for (const Json& e : doc) {
    FileMeta m;
    if (!e.is_null()) {
      if (!e.is_object()) return Failf("json: cannot unmarshal {} into a file entry", jsonfields::TypeName(e));
      DOVRANE_TRY(readText(e, "name", m.name));
      DOVRANE_TRY(readText(e, "platform", m.platform));
      DOVRANE_TRY(readText(e, "format", m.format));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The first kSmallPartBytes of a part, grown as it arrives: most of these
// parts are a few bytes long.
Result<std::string> readSmall(ReadStream& part) {
  std::string out;
  std::vector<char> chunk(64 << 10);
  while (out.size() < kSmallPartBytes) {
    DOVRANE_ASSIGN(size_t n, part.Read(chunk.data(), std::min(chunk.size(), kSmallPartBytes - out.size())));
    if (n == 0) break;
    out.append(chunk.data(), n);
  }
  return out;
}

// A malformed body found inside a part is still a malformed form; any other
// failure (the body's stream, the disk) stays as it is.
Error inPart(Error e) {
  if (e.Is(kMultipart)) return service::Invalid("form: {}", e.message());
  return e;
}

// A spooled file is handed to the disk in steps of this many bytes while
// it arrives (sync_file_range, not waited for): where the store links it
// into place, its flush then finds little left to write, instead of the
// whole file at the end of the upload.
constexpr int64_t kWriteBehind = 8 << 20;

struct DigestCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes the SHA-256 of a spooled part on a thread of its own, a chunk
// behind the spooling thread: a chunk is hashed while the next one is
// received and written, so that the digest costs the upload no time of
// its own. A few chunk buffers go round between the two threads.
// Acquire/Submit are called by the spooling thread only.
class SpoolDigest {
 public:
  static constexpr size_t kChunk = 256 << 10;

  explicit SpoolDigest(EVP_MD_CTX* md) : md_(md) {
    {
      MutexLock lock(mu_);
      for (size_t i = 0; i < kChunks; ++i) {
        bufs_[i] = std::make_unique<char[]>(kChunk);
        free_.push_back(i);
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  SpoolDigest(const SpoolDigest&) = delete;
  SpoolDigest& operator=(const SpoolDigest&) = delete;
  ~SpoolDigest() { Finish(); }

  // A buffer of kChunk bytes to fill, once the hashing thread gave one back.
  size_t Acquire() {
    MutexLock lock(mu_);
    while (free_.empty()) cv_.wait(lock);
    size_t i = free_.front();
    free_.pop_front();
    return i;
  }
  char* Data(size_t i) { return bufs_[i].get(); }
  // Hands the first n bytes of buffer i to the hashing thread. The caller
  // may still read them (to write them out) until it acquires again.
  void Submit(size_t i, size_t n) {
    {
      MutexLock lock(mu_);
      filled_.push_back({i, n});
    }
    cv_.notify_all();
  }
  // Waits until everything submitted is hashed and ends the thread.
  void Finish() {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  static constexpr size_t kChunks = 4;

  void run() {
    while (true) {
      std::pair<size_t, size_t> job;  // buffer, bytes
      {
        MutexLock lock(mu_);
        while (filled_.empty() && !done_) cv_.wait(lock);
        if (filled_.empty()) return;  // done, and all of it hashed
        job = filled_.front();
        filled_.pop_front();
      }
      EVP_DigestUpdate(md_, bufs_[job.first].get(), job.second);
      {
        MutexLock lock(mu_);
        free_.push_back(job.first);
      }
      cv_.notify_all();
    }
  }

  EVP_MD_CTX* md_;
  // A buffer is the spooling thread's from Acquire to Submit, then the
  // hashing thread's until it is free again.
  std::unique_ptr<char[]> bufs_[kChunks];
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<size_t> free_ GUARDED_BY(mu_);
  std::deque<std::pair<size_t, size_t>> filled_ GUARDED_BY(mu_);  // buffer, bytes
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

Result<Spooled> spool(ReadStream& part, const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("open", path, errno));
  FilePtr file = AdoptFd(fd, path);
  std::unique_ptr<EVP_MD_CTX, DigestCtx> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Failf("sha256: cannot start a digest");

  // One byte past the limit tells a file of exactly the limit from a longer one.
  const int64_t most = limit < INT64_MAX ? limit + 1 : limit;
  int64_t copied = 0;
  int64_t flushing = 0;  // where the writeback started last
  {
    SpoolDigest digest(md.get());
    while (copied < most) {
      size_t slot = digest.Acquire();
      char* buf = digest.Data(slot);
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(SpoolDigest::kChunk), most - copied));
      DOVRANE_ASSIGN(size_t n, part.Read(buf, want));
      if (n == 0) break;
      digest.Submit(slot, n);
      DOVRANE_TRY(file->Write(buf, n));
      copied += static_cast<int64_t>(n);
      if (copied - flushing >= kWriteBehind) {
        // Only a start of the writeback: a failure here is the flush's to report.
        ::sync_file_range(file->Fd(), flushing, copied - flushing, SYNC_FILE_RANGE_WRITE);
        flushing = copied;
      }
    }
  }
  DOVRANE_TRY(file->Close());
  if (copied > limit) return Fail(service::Invalid("a file is larger than {} bytes", limit));

  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return Spooled{copied, HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len))};
}

Result<service::PublishInput> readPublish(MultipartReader& form, const std::string& dir, int64_t maxFileBytes) {
  service::PublishInput in;
  std::vector<FileMeta> meta;
  size_t files = 0;
  while (true) {
    auto next = form.NextPart();
    // The transport's own refusals of the body (413, 408) keep their status.
    if (!next && HTTPCode(next.error())) return Fail(next.error());
    if (!next) return Fail(service::Invalid("form: {}", next.error().message()));
    if (!*next) break;
    const PartHeaders& h = **next;
    if (h.disposition != "form-data") continue;
    ReadStream& part = form.Part();

    if (h.name == "file") {
      if (files >= meta.size())
        return Fail(service::Invalid("a file part before its meta entry, or more files than meta entries"));
      std::string path = dir + "/" + std::to_string(files);
      auto spooled = spool(part, path, maxFileBytes);
      if (!spooled) return Fail(inPart(spooled.error()));
      const FileMeta& m = meta[files];
      in.Files.push_back({m.name, m.platform, m.format, path, spooled->sha256, true});
      ++files;
      continue;
    }

    std::string* into = nullptr;
    if (h.name == "notes") into = &in.Notes;
    else if (h.name == "sums") into = &in.Sums;
    else if (h.name == "sums_signature") into = &in.SumsSignature;
    else if (h.name != "version" && h.name != "meta") continue;

    auto text = readSmall(part);
    if (!text) return Fail(inPart(text.error()));
    if (into) {
      *into = std::move(*text);
    } else if (h.name == "version") {
      in.Version = std::string(TrimSpace(*text));
    } else {
      auto decoded = decodeMeta(*text);
      if (!decoded) return Fail(service::Invalid("meta: {}", decoded.error().message()));
      meta = std::move(*decoded);
      if (meta.size() > kMaxPublishFiles) return Fail(service::Invalid("at most {} files", kMaxPublishFiles));
    }
  }
  if (files != meta.size()) return Fail(service::Invalid("{} meta entries, {} files", meta.size(), files));
  return in;
}

}  // namespace dovrane::server
