#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "storage/s3.h"
#include "storage/s3/client.h"
#include "storage/s3_store.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/quote.h"
#include "util/random.h"

namespace dovrane::storage {
namespace {

using std::chrono::milliseconds;

// Bodies up to this size are read into memory first: they are signed with
// their hash and can be sent again after a conflict. Larger ones stream; a
// file is read by offset (so it can be sent again too) and signed with the
// digest its owner knows, if any.
constexpr int64_t kMemoryBody = 1 << 20;
constexpr int kConflictRetries = 8;

// Keeps a range when a server ignored the Range header and sent it all.
class RangeOf : public ReadStream {
 public:
  RangeOf(std::unique_ptr<client::Response> in, int64_t skip, int64_t limit)
      : in_(std::move(in)), skip_(skip), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    char scratch[16384];
    while (skip_ > 0) {
      DOVRANE_ASSIGN(size_t k, in_->Read(scratch, static_cast<size_t>(std::min<int64_t>(skip_, sizeof scratch))));
      if (k == 0) return size_t{0};
      skip_ -= static_cast<int64_t>(k);
    }
    if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_));
    if (n == 0) return size_t{0};
    DOVRANE_ASSIGN(size_t k, in_->Read(buf, n));
    if (limit_ >= 0) limit_ -= static_cast<int64_t>(k);
    return k;
  }
  void Close() override { in_->Close(); }

 private:
  std::unique_ptr<client::Response> in_;
  int64_t skip_, limit_;
};

struct Prepared {
  std::unique_ptr<client::Body> body;
  bool viaFd = false;       // read through the descriptor, not the stream
  std::string payloadHash;  // empty: unsigned
  bool expectContinue = false;
};

Result<Prepared> prepare(ReadStream& in, int64_t size) {
  if (size < 0) return Failf("storage: negative object size {}", size);
  Prepared p;
  if (in.Fd() >= 0 && in.Remaining() >= 0) {
    if (in.Remaining() != size)
      return Failf("storage: the stream holds {} bytes, not the declared {}", in.Remaining(), size);
    // Its own descriptor of the same open file: positional reads leave the
    // caller's stream where it is until the upload succeeded.
    int fd = ::fcntl(in.Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(SysError("dup", "upload body", errno));
    p.body = client::FileBody(AdoptFd(fd, "upload body"), in.FdOffset(), size);
    p.viaFd = true;
    // Signed with the digest its owner took while writing the file: the
    // upload reads it once, and S3 refuses bytes that do not match.
    // Unknown, the payload goes unsigned rather than read twice.
    p.payloadHash = in.KnownSHA256();
    p.expectContinue = size > kMemoryBody;
    return p;
  }
  if (size <= kMemoryBody) {
    auto stream = client::StreamBody(in, size);
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      DOVRANE_ASSIGN(size_t n, stream->Read(data.data() + got, data.size() - got));
      got += n;
    }
    if (size == 0) {
      char probe;
      DOVRANE_ASSIGN(size_t more, in.Read(&probe, 1));
      if (more > 0) return Failf("upload body is longer than the declared 0 bytes");
    }
    p.payloadHash = s3::Sha256Hex(data);
    p.body = client::MemoryBody(std::move(data));
    return p;
  }
  p.body = client::StreamBody(in, size);
  p.expectContinue = true;
  return p;
}

class S3Store : public Storage {
 public:
  S3Store(std::unique_ptr<s3::Client> c, std::string bucket, int listPageSize)
      : client_(std::move(c)), bucket_(std::move(bucket)), listPageSize_(listPageSize) {}

  std::string Driver() const override { return "s3"; }

  Result<bool> Exists(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    DOVRANE_ASSIGN(auto head, client_->HeadObject(bucket_, key));
    return head.has_value();
  }

  Result<ObjectInfo> Stat(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    DOVRANE_ASSIGN(auto head, client_->HeadObject(bucket_, key));
    if (!head) return Fail(kNotFound);
    return std::move(*head);
  }

  Status List(const std::string& prefix, const ListFn& fn) override {
    std::string token;
    while (true) {
      DOVRANE_ASSIGN(s3::ListPage page, client_->ListObjectsV2(bucket_, prefix, token, listPageSize_));
      // S3 lists in byte order; some S3-speaking servers order a page as
      // their own storage walks it.
      std::sort(page.objects.begin(), page.objects.end(),
                [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
      for (const ObjectInfo& o : page.objects) DOVRANE_TRY(fn(o));
      if (!page.truncated) return Ok();
      if (page.nextToken.empty() || page.nextToken == token)
        return Failf("s3 ListObjectsV2 {}: the listing is cut short but gives no new continuation token",
                     Quote(bucket_));
      token = std::move(page.nextToken);
    }
  }

  Status Delete(const std::string& key) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    Status st = client_->DeleteObject(bucket_, key);
    if (!st && st.error().Is(s3::kNoSuchKey)) return Ok();
    return st;
  }

  Result<Reader> Get(const std::string& key, int64_t offset, int64_t length) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    if (offset < 0) offset = 0;
    if (length == 0) {
      // "bytes=N-(N-1)" is no valid range and S3 would answer with the whole
      // object; zero bytes of an existing object are simply nothing.
      DOVRANE_ASSIGN(bool there, Exists(key));
      if (!there) return Fail(kNotFound);
      return Reader(std::make_unique<StringReader>(""));
    }
    std::string range;
    if (length > 0) range = fmt::format("bytes={}-{}", offset, offset + length - 1);
    else if (offset > 0) range = fmt::format("bytes={}-", offset);
    auto r = client_->GetObject(bucket_, key, range);
    if (!r) {
      if (r.error().Is(s3::kNoSuchKey)) return Fail(kNotFound);
      return Fail(r.error());
    }
    if ((*r)->StatusCode() == 200 && !range.empty())
      return Reader(std::make_unique<RangeOf>(std::move(*r), offset, length));
    return Reader(std::move(*r));
  }

  Status Put(const std::string& key, const std::string& contentType, int64_t size,
             ReadStream& body) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    // Servers without conditional writes still get this test.
    DOVRANE_ASSIGN(bool taken, Exists(key));
    if (taken) return Fail(kExists);
    return upload(key, contentType, size, body, true);
  }

  Status Replace(const std::string& key, const std::string& contentType, int64_t size,
                 ReadStream& body) override {
    if (!ValidKey(key)) return Fail(kInvalidKey);
    return upload(key, contentType, size, body, false);
  }


 private:
  Status upload(const std::string& key, const std::string& contentType, int64_t size,
                ReadStream& in, bool exclusive) {
    DOVRANE_ASSIGN(Prepared p, prepare(in, size));
    s3::PutOptions o;
    o.contentType = contentType.empty() ? "application/octet-stream" : contentType;
    o.payloadHash = p.payloadHash;
    o.expectContinue = p.expectContinue;
    if (exclusive) o.uploadMark = HexEncode(RandomString(16));
    int conflicts = 0;
    while (true) {
      // "If-None-Match: *" makes the upload itself exclusive: of two
      // concurrent Puts that both passed the existence test, one gets 412.
      o.ifNoneMatch = exclusive && !noConditional_.load();
      Status st = client_->PutObject(bucket_, key, o, *p.body);
      if (st) {
        if (p.viaFd) in.Advance(size);
        return Ok();
      }
      const Error& e = st.error();
      if (!o.ifNoneMatch) return st;
      if (e.Is(s3::kPreconditionFailed)) {
        // An attempt whose answer failed (a 500, say) may have stored the
        // object after all; the retry then meets it. Ours carries our mark.
        DOVRANE_ASSIGN(bool ours, hasMark(key, o.uploadMark));
        if (!ours) return Fail(kExists);
        if (p.viaFd) in.Advance(size);
        return Ok();
      }
      bool again = false;
      if (e.Is(s3::kNotImplemented)) {
        noConditional_.store(true);  // this server has no conditional writes
        again = true;
      } else if (e.Is(s3::kConditionalConflict) && conflicts < kConflictRetries) {
        std::this_thread::sleep_for(milliseconds(50 << std::min(conflicts, 4)));
        ++conflicts;
        again = true;
      }
      if (!again) return st;
      if (!p.body->Rewind())
        return Fail(e.Rewrite(e.message() + "; the upload body cannot be sent again"));
    }
  }

  // Whether the object at key is the one uploaded with mark.
  Result<bool> hasMark(const std::string& key, const std::string& mark) {
    std::string stored;
    DOVRANE_ASSIGN(auto head, client_->HeadObject(bucket_, key, &stored));
    return head.has_value() && !mark.empty() && stored == mark;
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  int listPageSize_;
  std::atomic<bool> noConditional_{false};
};

}  // namespace

Result<std::shared_ptr<Storage>> OpenS3(const S3Settings& s, const S3Options& opts) {
  auto unusable = [&](const Error& e) {
    return Fail(e.Rewrite(fmt::format("storage: bucket {} is not usable: {}", Quote(s.bucket), e.message())));
  };
  std::shared_ptr<s3::CredentialProvider> creds = opts.credentials;
  if (!creds && !s.accessKey.empty()) creds = s3::StaticCredentials(s.accessKey, s.secretKey);
  if (!creds) creds = s3::DefaultCredentials({s.region, opts.env, nullptr});
  s3::ClientConfig cfg;
  cfg.endpoint = s.endpoint;
  cfg.region = s.region;
  cfg.pathStyle = !s.endpoint.empty() && s.usePathStyle;
  cfg.credentials = creds;
  auto client = s3::Client::Make(std::move(cfg));
  if (!client) return unusable(client.error());
  if (Status st = (*client)->HeadBucket(s.bucket, opts.startupTimeout); !st) return unusable(st.error());
  int pageSize = std::clamp(opts.listPageSize, 1, 1000);
  return std::shared_ptr<Storage>(std::make_shared<S3Store>(std::move(*client), s.bucket, pageSize));
}

Result<std::shared_ptr<Storage>> NewS3(const S3Settings& settings) { return OpenS3(settings, {}); }

}  // namespace dovrane::storage
