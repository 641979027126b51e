// Pieces of the local driver shared by its files: the names of its
// temporary files, what it reports of an object, and the listing walk.
// Thread-safe (no shared state).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "storage/storage.h"

namespace dovrane::storage {

// An object being written lives under ".put-" and 16 hexadecimal digits in
// its directory until it is linked or renamed into place.
inline constexpr std::string_view kLocalTempPrefix = ".put-";
bool IsLocalTemp(std::string_view name);

ObjectInfo LocalObjectInfo(const std::string& key, const struct stat& st);
// The last-modification time of a stat result.
Time LocalModified(const struct stat& st);

// List of the local driver rooted at root: a depth-first walk that reads one
// directory at a time and sorts its entries so that the keys come out in
// byte order.
Status ListLocal(const std::string& root, const std::string& prefix, const ListFn& fn);

}  // namespace dovrane::storage
