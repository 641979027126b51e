// Versions: publishing (publish.cpp), object reads (objects.cpp), queries,
// SHA256SUMS and yanking (versions.cpp). The queries take no lock: a
// version never changes once recorded, except for its yank. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/context.h"
#include "service/publish_input.h"
#include "util/stream.h"

namespace dovrane::service {

// A version's SHA256SUMS, rebuilt from its file records, and the stored
// signature (none for an unsigned version).
struct SumsDocument {
  std::string text;
  std::optional<std::string> signature;
};

// A version (without its files) and one of its files.
struct VersionFile {
  models::Version version;
  models::File file;
};

class VersionService {
 public:
  explicit VersionService(Context& ctx) : ctx_(ctx) {}

  // The grant to publish to the app, when the actor may: a CI job by the
  // app's trusted publishers and tag rule, anyone else by mayPublish. A
  // missing app and one the actor may not see make the same queries.
  Result<PublishGrant> AuthorizePublish(const Actor& actor, const std::string& slug);
  // Checks, stores and records one new version; returns it with its files.
  // Runs under the write mutex; once its transaction starts it runs to the
  // end whatever happens to the caller. The first form authorizes first; the
  // second takes a grant asked for before the upload was read (a CI job's
  // release rule, which needs the version, is still checked here).
  Result<models::Version> Publish(const Actor& actor, const std::string& slug, PublishInput in);
  Result<models::Version> Publish(const PublishGrant& grant, PublishInput in);

  // The canonical SHA256SUMS text of these files.
  static std::string VersionSums(const std::vector<models::File>& files);
  Result<SumsDocument> Sums(const models::Version& v);
  // A byte range of a stored object (length < 0: to the end); the store's
  // errors unchanged.
  Result<Reader> Open(const std::string& key, int64_t offset, int64_t length);
  // The first 1 MiB of a stored object; the store's errors unchanged.
  Result<std::string> ReadObject(const std::string& key);

  // The app's versions newest first, each with its files by name; yanked
  // ones only when asked. An unknown app has none.
  Result<std::vector<models::Version>> List(const std::string& slug, bool includeYanked);
  // One version with its files, yanked or not; "not found" when absent.
  Result<models::Version> Get(const std::string& slug, const std::string& version);
  // By version and name, yanked or not; "not found" when either is absent.
  Result<VersionFile> File(const std::string& slug, const std::string& version,
                           const std::string& name);
  // The file of that name in the newest live version that has one.
  Result<VersionFile> FileByName(const std::string& slug, const std::string& name);
  // The live version with this versionCode, with its files.
  Result<models::Version> ByCode(const std::string& slug, int64_t code);
  // Hides a live version that no channel points at (admin only); final.
  Status Yank(const Actor& actor, const std::string& slug, const std::string& version,
              const std::string& reason);

 private:
  Context& ctx_;
};

}  // namespace dovrane::service
