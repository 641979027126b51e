/*
 * Defers opening a storage driver until it is first needed: store() runs the opener once under the
 * mutex and keeps its outcome. Each storage call in this file first asks store() for the driver,
 * then forwards its arguments unchanged or returns the kept opening error.
 */
#include "cli/lazy_storage.h"

namespace dovrane::cli {

LazyStorage::LazyStorage(std::string driver, Opener open)
    : driver_(std::move(driver)), open_(std::move(open)) {}

Result<storage::Storage*> LazyStorage::store() {
  MutexLock lock(mu_);
  if (!opened_) {
    // Setting opened_, even to an error, marks the attempt as done; clearing open_ frees whatever
    // the opener captured.
    opened_ = open_();
    open_ = nullptr;
  }
  if (!*opened_) return Fail(opened_->error());
  // The raw pointer stays valid because opened_ holds the shared_ptr and is never reset once it is
  // set.
  return opened_->value().get();
}

Result<bool> LazyStorage::Exists(const std::string& key) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->Exists(key);
}

Result<Reader> LazyStorage::Get(const std::string& key, int64_t offset, int64_t length) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->Get(key, offset, length);
}

Status LazyStorage::Put(const std::string& key, const std::string& contentType, int64_t size,
                        ReadStream& body) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->Put(key, contentType, size, body);
}

Status LazyStorage::Replace(const std::string& key, const std::string& contentType, int64_t size,
                            ReadStream& body) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->Replace(key, contentType, size, body);
}

Result<storage::ObjectInfo> LazyStorage::Stat(const std::string& key) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->Stat(key);
}

Status LazyStorage::List(const std::string& prefix, const storage::ListFn& fn) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->List(prefix, fn);
}

Status LazyStorage::Delete(const std::string& key) {
  DOVRANE_ASSIGN(storage::Storage * s, store());
  return s->Delete(key);
}

}  // namespace dovrane::cli
