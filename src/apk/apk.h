// APK inspection: what the service reads from an Android package before it
// stores it. `Inspect` reads the binary AndroidManifest.xml (resolving
// references through resources.arsc) and verifies the APK Signature Scheme v3
// (or v2) signature over the whole file, the same signature Android verifies
// at install time.
//
// Every refusal is an error of kind `ErrInvalidAPK`; test it with
// `err.Is(apk::ErrInvalidAPK)`. Its text reads "invalid apk: <reason>".
//
// Thread-safe: `Inspect` keeps no state; concurrent inspections are
// independent. A `RandomAccess` must allow concurrent `ReadAt` calls (the
// content digest reads from several threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/file.h"

namespace dovrane::apk {

// The kind of every refusal of an inspected APK.
inline const Sentinel ErrInvalidAPK{"invalid apk"};

// Positioned reads over the bytes of one APK. ReadAt fills up to n bytes from
// offset and returns how many it read; fewer than n only at the end of the
// data. Implementations must be safe for concurrent calls.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const = 0;
};

// An open file, read with its positional reads; owns the file.
class FileRandomAccess : public RandomAccess {
 public:
  explicit FileRandomAccess(FilePtr file) : file_(std::move(file)) {}
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override {
    return file_->ReadAt(offset, buf, n);
  }

 private:
  FilePtr file_;
};

// Bytes already in memory (tests, fuzzing). The view must outlive the reader.
class MemoryRandomAccess : public RandomAccess {
 public:
  explicit MemoryRandomAccess(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override;

 private:
  std::string_view data_;
};

struct OpenedFile {
  std::unique_ptr<RandomAccess> reader;
  int64_t size = 0;
};
// Opens a regular file for inspection. Errors: "open <path>: <reason>".
Result<OpenedFile> OpenFile(const std::string& path);

// What a successful inspection read.
struct Info {
  std::string Package;
  // versionCodeMajor × 2^32 + versionCode (the low 32 bits unsigned).
  int64_t VersionCode = 0;
  std::string VersionName;  // cleaned, at most 128 characters
  int MinSDK = 1;           // 1 when absent, unreadable or not positive
  int TargetSDK = 0;        // 0 when absent, unreadable or not positive
  std::string Label;        // the application label, cleaned, at most 128 characters
  std::string SigningCertSHA256;   // 64 lowercase hex digits
  std::string SigningCertSubject;  // distinguished name, at most 255 characters
  int Scheme = 0;                  // 3 or 2: the signature scheme verified
};

// Inspects the APK held by reader (size bytes). Reads only what it needs:
// the zip directory, the manifest and resource table (each bounded), and the
// whole file once for the content digest. Never throws.
Result<Info> Inspect(const RandomAccess& reader, int64_t size);

}  // namespace dovrane::apk
