/*
 * Tests readPublish and spool, which turn a multipart publish form into a service::PublishInput.
 * Small text parts are cut at kSmallPartBytes, a JSON meta part lists the files, and each file
 * part after it is written to a numbered file in the given directory along with its SHA-256.
 * body() builds a form with boundary XyZ from FormPart values, and read() wraps it in a
 * MultipartReader before calling readPublish. The tests check which parts count, the order rule
 * between meta and files, size limits, which errors carry kInvalid, and which spooled files remain
 * after a failure.
 */
#include "protocol/publish_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chunked_reader.h"
#include "protocol/http_error.h"
#include "service/errors.h"
#include "signing/minisign.h"
#include "support/testing.h"

namespace dovrane::server {
namespace {

using dovrane::testing::ReadFile;
using dovrane::testing::TempDir;
using dovrane::testing::WriteFile;

// One form field. The disposition can be changed to show that only form-data parts are taken.
struct FormPart {
  std::string name;
  std::string content;
  std::string disposition = "form-data";
};

// A file part; its content is stored under a name taken from the meta entry, not from the form.
FormPart file(std::string content) { return {"file", std::move(content)}; }

// Builds a meta JSON list with one entry per name, each for linux-amd64 with format bin.
std::string meta(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += R"({"name":")" + names[i] + R"(","platform":"linux-amd64","format":"bin"})";
  }
  return out + "]";
}

// Every part is followed by CRLF before the next delimiter, and the closing delimiter ends the
// body.
std::string body(const std::vector<FormPart>& parts) {
  std::string out;
  for (const FormPart& p : parts) {
    out += "--XyZ\r\nContent-Disposition: " + p.disposition + "; name=\"" + p.name + "\"";
    // File parts get a filename and a type like a real upload. The filename is not used: stored
    // files are named by their index.
    if (p.name == "file") out += "; filename=\"ignored.bin\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

// maxFileBytes defaults to 1 MiB. This overload reads any stream, so tests can supply failing
// ones.
Result<service::PublishInput> read(ReadStream& src, const std::string& dir, int64_t maxFileBytes = 1 << 20) {
  MultipartReader form(src, "XyZ");
  return readPublish(form, dir, maxFileBytes);
}

// Builds the whole body in memory from parts, then reads it through a StringReader.
Result<service::PublishInput> read(const std::vector<FormPart>& parts, const std::string& dir,
                                   int64_t maxFileBytes = 1 << 20) {
  StringReader src(body(parts));
  return read(src, dir, maxFileBytes);
}

TEST(ReadPublish, YieldsTheInput) {
  TempDir dir;
  std::string big(300000, 'b');
  // The form mixes fields that must be ignored (commit, a part with an attachment disposition), a
  // file whose content holds boundary-like text, and meta entries with an extra member and
  // upper-case member names.
  auto in = read({{"version", " 1.2.3 \n"},
                  {"notes", " first release\n"},
                  {"meta", R"([{"name":"tool.bin","platform":"linux-amd64","format":"bin","extra":[1]},)"
                           R"({"NAME":"tool.apk","Platform":"android"}])"},
                  {"commit", "ignored"},
                  {"version", "9.9.9", "attachment"},
                  file("\r\n--XyZ-not-a-boundary\r\n"),
                  {"sums", "sums text\n"},
                  file(big),
                  {"sums_signature", "untrusted comment: x\nsig\n"}},
                 dir.path().string());
  ASSERT_TRUE(in) << in.error().message();
  // Version is trimmed of surrounding whitespace, while notes, sums and signature keep theirs
  // exactly.
  EXPECT_EQ(in->Version, "1.2.3");
  EXPECT_EQ(in->Notes, " first release\n");
  EXPECT_EQ(in->Sums, "sums text\n");
  EXPECT_EQ(in->SumsSignature, "untrusted comment: x\nsig\n");
  // commit is not taken from the form, so Commit stays empty.
  EXPECT_EQ(in->Commit, "");
  // Two file parts for two meta entries, paired in arrival order.
  ASSERT_EQ(in->Files.size(), 2u);
  const service::Upload& a = in->Files[0];
  EXPECT_EQ(a.Name, "tool.bin");
  EXPECT_EQ(a.Platform, "linux-amd64");
  EXPECT_EQ(a.Format, "bin");
  // Files are stored under their index in the directory, in the order their parts arrive.
  EXPECT_EQ(a.Path, dir / "0");
  EXPECT_EQ(ReadFile(a.Path), "\r\n--XyZ-not-a-boundary\r\n");
  // The digest is of the stored content, the boundary-like text included.
  EXPECT_EQ(a.SHA256, signing::SHA256Hex("\r\n--XyZ-not-a-boundary\r\n"));
  const service::Upload& b = in->Files[1];
  // Member names match without regard to case; a missing one stays empty.
  EXPECT_EQ(b.Name, "tool.apk");
  EXPECT_EQ(b.Platform, "android");
  EXPECT_EQ(b.Format, "");
  EXPECT_EQ(b.Path, dir / "1");
  // The 300000-byte file is stored whole, larger than any single read.
  EXPECT_EQ(ReadFile(b.Path), big);
  EXPECT_EQ(b.SHA256, signing::SHA256Hex(big));
}

// Repeated small parts keep the last value. A second meta replaces the first entirely, so one file
// matches its one-entry list.
TEST(ReadPublish, LaterPartsReplaceEarlierOnes) {
  TempDir dir;
  auto in = read({{"version", "1.0.0"},
                  {"notes", "old"},
                  {"meta", meta({"x", "y", "z"})},
                  {"meta", meta({"a"})},
                  file("A"),
                  {"version", "2.0.0"},
                  {"notes", "new"}},
                 dir.path().string());
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Version, "2.0.0");
  EXPECT_EQ(in->Notes, "new");
  ASSERT_EQ(in->Files.size(), 1u);
  EXPECT_EQ(in->Files[0].Name, "a");
}

TEST(ReadPublish, SmallPartsAreCutAtOneMebibyte) {
  TempDir dir;
  // A marker at the last kept byte, with 10 bytes past it, shows the cut falls exactly at
  // kSmallPartBytes.
  std::string notes(kSmallPartBytes + 10, 'n');
  notes[kSmallPartBytes - 1] = 'L';
  // "[]" gives a valid, empty file list, so the result depends only on the notes.
  auto in = read({{"notes", notes}, {"meta", "[]"}}, dir.path().string());
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Notes, notes.substr(0, kSmallPartBytes));
  // A longer meta then fails to decode.
  std::string longMeta = R"([{"name":")" + std::string(kSmallPartBytes, 'a') + R"("}])";
  auto bad = read({{"meta", longMeta}}, dir.path().string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid: meta: ")) << bad.error().message();
}

// Each case records the files left in the directory afterwards. Files written before a failure
// remain, and 33 entries fail the count check before any file is written.
TEST(ReadPublish, RefusesMisshapenUploads) {
  std::vector<std::string> names33;
  for (int i = 0; i < 33; ++i) names33.push_back("f" + std::to_string(i));
  // 32 entries pass the count check and fail only because the files are missing, which places the
  // limit exactly at 32.
  std::vector<std::string> names32(names33.begin(), names33.end() - 1);
  struct Case {
    std::string what;
    std::vector<FormPart> parts;
    int64_t maxFileBytes;
    std::string err;
    std::vector<std::string> spooled;  // files that exist afterwards
  } cases[] = {
      {"file before meta", {file("A"), {"meta", meta({"a"})}}, 100,
       "invalid: a file part before its meta entry, or more files than meta entries", {}},
      {"more files than entries", {{"meta", meta({"a", "b"})}, file("A"), file("B"), file("C")}, 100,
       "invalid: a file part before its meta entry, or more files than meta entries", {"0", "1"}},
      {"fewer files than entries", {{"meta", meta({"a", "b"})}, file("A")}, 100, "invalid: 2 meta entries, 1 files",
       {"0"}},
      {"33 entries, no files", {{"meta", meta(names33)}}, 100, "invalid: at most 32 files", {}},
      {"32 entries, no files", {{"meta", meta(names32)}}, 100, "invalid: 32 meta entries, 0 files", {}},
      {"file one byte over the limit", {{"meta", meta({"a"})}, file(std::string(11, 'x'))}, 10,
       "invalid: a file is larger than 10 bytes", {"0"}},
      {"meta an object", {{"meta", R"({"name":"a"})"}}, 100,
       "invalid: meta: json: cannot unmarshal object into a list of file entries", {}},
      {"meta entry a string", {{"meta", R"(["a"])"}}, 100, "invalid: meta: json: cannot unmarshal string into a file entry",
       {}},
      {"meta name a number", {{"meta", R"([{"name":1}])"}}, 100,
       "invalid: meta: json: cannot unmarshal number into field name of type string", {}},
      {"meta not JSON", {{"meta", "[{"}}, 100,
       "invalid: meta: parse error at line 1, column 3: ...", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // A fresh directory per case, so the spooled listing shows only that case's files.
    auto got = read(c.parts, dir.path().string(), c.maxFileBytes);
    ASSERT_FALSE(got);
    // "...": the JSON decoder's own words follow.
    if (c.err.ends_with("...")) {
      // Only the text before "..." is compared, since the JSON decoder's own wording follows it.
      EXPECT_TRUE(got.error().message().starts_with(c.err.substr(0, c.err.size() - 3))) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.err);
    }
    // Every refusal in this table carries the kInvalid kind.
    EXPECT_TRUE(got.error().Is(service::kInvalid));
    std::vector<std::string> present;
    // Sorting makes the comparison independent of the directory's listing order.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) present.push_back(e.path().filename());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, c.spooled);
  }
}

// With a limit of 10, a 10-byte file passes, while the 11-byte case above fails.
TEST(ReadPublish, FileOfExactlyTheLimitIsAccepted) {
  TempDir dir;
  auto in = read({{"meta", meta({"a"})}, file(std::string(10, 'x'))}, dir.path().string(), 10);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(ReadFile(in->Files[0].Path), std::string(10, 'x'));
}

// A body the multipart reader rejects becomes kInvalid, with "form: " placed before the reader's
// message.
TEST(ReadPublish, MalformedBodiesAreFormErrors) {
  // The cuts are taken from this body. "Cut between parts" keeps 9 bytes of the meta delimiter
  // line ("--XyZ\r\nCo"), and "no closing delimiter" drops the final 9 bytes, "--XyZ--\r\n".
  std::string whole = body({{"version", "1.2.3"}, {"meta", meta({"a"})}, file("content")});
  struct Case {
    std::string what, body, err;
  } cases[] = {
      {"no boundary", "no multipart here", "invalid: form: multipart: body ends before the first boundary"},
      {"cut between parts", whole.substr(0, whole.find("--XyZ\r\nContent-Disposition: form-data; name=\"meta\"") + 9),
       "invalid: form: multipart: unexpected end of body"},
      {"cut inside a small part", whole.substr(0, whole.find("1.2.3") + 3), "invalid: form: multipart: unexpected end of body"},
      {"cut inside a file", whole.substr(0, whole.find("content") + 4), "invalid: form: multipart: unexpected end of body"},
      {"no closing delimiter", whole.substr(0, whole.size() - 9), "invalid: form: multipart: unexpected end of body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    StringReader src(c.body);
    // The default 1 MiB limit is far above these contents, so only the body's shape can fail.
    auto got = read(src, dir.path().string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_TRUE(got.error().Is(service::kInvalid));
  }
}

// The body's stream fails after a given number of bytes, as a socket or the
// body-size limit does.
class FailingAfter : public ReadStream {
 public:
  // Yields data up to byte at, then fails with err on every later call. The default error stands
  // for a body-size limit.
  FailingAfter(std::string data, size_t at, Error err = Error("request body too large"))
      : data_(std::move(data)), at_(at), err_(std::move(err)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // at can be below data's size, so the failure replaces the rest of the body.
    if (pos_ >= at_) return Fail(err_);
    size_t k = std::min(n, at_ - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t at_;
  Error err_;
  size_t pos_ = 0;
};

TEST(ReadPublish, StreamFailuresInsideAPartStayAsTheyAre) {
  // The 200000-byte file gives room to fail well inside a part, and the sums part after it gives a
  // point between parts.
  std::string whole = body({{"meta", meta({"a"})}, file(std::string(200000, 'f')), {"sums", "s"}});
  {
    // Inside the file part: not the client's malformed form, an internal error.
    TempDir dir;
    // The failure lands 100000 bytes into the file's content.
    FailingAfter src(whole, whole.find("ffff") + 100000);
    auto got = read(src, dir.path().string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "request body too large");
    // Without kInvalid, this failure is not reported as a fault in the client's form.
    EXPECT_FALSE(got.error().Is(service::kInvalid));
  }
  {
    // While looking for the next part: a form error.
    TempDir dir;
    // The stream fails partway through the sums part's header line, while NextPart is reading the
    // headers.
    FailingAfter src(whole, whole.find("name=\"sums\""));
    auto got = read(src, dir.path().string());
    ASSERT_FALSE(got);
    // Here the same failure is wrapped as a form error, with "invalid: form: " in front.
    EXPECT_EQ(got.error().message(), "invalid: form: request body too large");
  }
  {
    // Unless the transport refused the body with a status of its own.
    TempDir dir;
    FailingAfter src(whole, whole.find("name=\"sums\""), HTTPError(408, "upload too slow"));
    auto got = read(src, dir.path().string());
    ASSERT_FALSE(got);
    // HTTPCode recovers the transport's status, so a 408 survives instead of becoming a form
    // error.
    EXPECT_EQ(HTTPCode(got.error()), 408);
    EXPECT_EQ(got.error().message(), "upload too slow");
  }
}

// Counts the bytes pulled from a part.
class Counting : public ReadStream {
 public:
  // Supplies size bytes of 'c' and counts how many were taken, to show spool stops reading past
  // its limit.
  explicit Counting(uint64_t size) : left_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    std::memset(buf, 'c', k);
    left_ -= k;
    pulled += k;
    return k;
  }
  uint64_t pulled = 0;

 private:
  uint64_t left_;
};

TEST(Spool, WritesTruncatesAndStopsPastTheLimit) {
  TempDir dir;
  std::string path = dir / "0";
  WriteFile(path, std::string(5000, 'o'));
  // The new file must come out 0640 under umask 027. The umask is restored right after each spool
  // so other tests are unaffected.
  mode_t old = ::umask(027);
  StringReader src("new content");
  // The limit of 11 equals the content's length, so the write is accepted.
  auto got = spool(src, path, 11);
  ::umask(old);
  ASSERT_TRUE(got) << got.error().message();
  // The old 5000-byte file is truncated, so only the 11 new bytes remain.
  EXPECT_EQ(got->size, 11);
  EXPECT_EQ(got->sha256, signing::SHA256Hex("new content"));
  EXPECT_EQ(ReadFile(path), "new content");

  std::string fresh = dir / "1";
  old = ::umask(027);
  StringReader empty("");
  // An empty source still creates the file, which lets its mode be checked.
  ASSERT_TRUE(spool(empty, fresh, 11));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // One byte over: refused after limit + 1 bytes, the rest never read.
  Counting big(1 << 30);
  auto over = spool(big, path, 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid: a file is larger than 1000 bytes");
  EXPECT_TRUE(over.error().Is(service::kInvalid));
  // pulled is exactly limit + 1: one byte past the limit is enough to refuse, and the rest of the
  // gigabyte is never read.
  EXPECT_EQ(big.pulled, 1001u);

  // src is already drained, so only the open can fail. The message gives the path and the system's
  // error text.
  auto noDir = spool(src, dir / "missing/0", 10);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message(), "open " + (dir / "missing/0") + ": No such file or directory");
}

// The digest is taken beside the writing, a chunk behind: whatever the
// sizes of the part and of the pieces it arrives in, the file and its
// digest are those of the whole part; a part that breaks off is an error.
TEST(Spool, DigestAndFileOfLargeParts) {
  TempDir dir;
  std::string path = dir / "0";
  std::string all;
  // Builds over 9 MiB of hex text, each 8-digit group derived from its index. A misplaced or
  // repeated chunk would change the content and its digest.
  for (size_t i = 0; all.size() < (9u << 20) + 3; ++i) all += fmt::format("{:08x}", i * 2654435761u);
  // Sizes of 1 byte, one below, at and one above 256 KiB, 3 MiB + 17 and the whole text place the
  // end of the part at different offsets against the pieces.
  for (size_t size : {size_t{1}, size_t{256 << 10} - 1, size_t{256 << 10}, size_t{256 << 10} + 1,
                      size_t{3 << 20} + 17, all.size()}) {
    SCOPED_TRACE(size);
    std::string content = all.substr(0, size);
    // Piece sizes mix odd lengths with a power of two, so reads straddle chunk edges at shifting
    // offsets.
    testing::ChunkedReader src(content, {100003, 65536, 7, 262147});
    // The limit equals the whole text, so every size here is accepted.
    auto got = spool(src, path, static_cast<int64_t>(all.size()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size, static_cast<int64_t>(size));
    EXPECT_EQ(got->sha256, signing::SHA256Hex(content));
    // EXPECT_TRUE on == avoids printing multi-megabyte strings on failure.
    EXPECT_TRUE(ReadFile(path) == content);
  }

  // breaks makes the stream fail after 5 MiB instead of ending. spool must return that error
  // unchanged rather than a short file and digest.
  testing::ChunkedReader broken(all.substr(0, 5u << 20), {100003}, true);
  auto failed = spool(broken, path, static_cast<int64_t>(all.size()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection reset");
}

}  // namespace
}  // namespace dovrane::server
