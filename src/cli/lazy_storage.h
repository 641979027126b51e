// An object store that opens its driver on first use. Admin commands get
// one, so that a command that never reads or writes an object (app list,
// token create, events) does not pay for opening the store, which for S3
// includes a bucket check of up to 15 s, and does not fail when the store is
// out of reach. The server opens its store eagerly instead, to refuse to start
// on a store it cannot use, and so does verify-store, whose job is the store.
//
// Thread-safe: the first caller opens the driver while later callers wait;
// the outcome, driver or error, is kept, so a store that cannot be opened is
// tried only once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/storage.h"
#include "util/mutex.h"

namespace dovrane::cli {

class LazyStorage : public storage::Storage {
 public:
  using Opener = std::function<Result<std::shared_ptr<storage::Storage>>()>;

  // driver: the name Driver() reports before anything is opened.
  LazyStorage(std::string driver, Opener open);

  Result<bool> Exists(const std::string& key) override;
  Result<Reader> Get(const std::string& key, int64_t offset, int64_t length) override;
  Status Put(const std::string& key, const std::string& contentType, int64_t size,
             ReadStream& body) override;
  Status Replace(const std::string& key, const std::string& contentType, int64_t size,
                 ReadStream& body) override;
  Result<storage::ObjectInfo> Stat(const std::string& key) override;
  Status List(const std::string& prefix, const storage::ListFn& fn) override;
  Status Delete(const std::string& key) override;
  std::string Driver() const override { return driver_; }

 private:
  // The opened driver, or the error of opening it.
  Result<storage::Storage*> store();

  std::string driver_;
  Mutex mu_;
  Opener open_ GUARDED_BY(mu_);  // released after use
  std::optional<Result<std::shared_ptr<storage::Storage>>> opened_ GUARDED_BY(mu_);
};

}  // namespace dovrane::cli
