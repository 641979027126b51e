// Reading published versions and their files, a version's SHA256SUMS with
// its signature, and yanking. The queries take no lock: a version never
// changes once recorded, except for its yank.
#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "service/catalogue.h"
#include "service/objects.h"
#include "service/records.h"
#include "service/versions.h"
#include "util/strings.h"

namespace dovrane::service {
namespace {

// The file columns qualified by the table, for queries that join versions.
const std::string& fileColumnsOfFiles() {
  // The list is built once, on the first call, by splitting kFileColumns on ", " and prefixing
  // each name. A list "id, name" becomes "files.id, files.name", so a column whose name the
  // versions table shares is not ambiguous in the joins.
  static const std::string cols = [] {
    std::string out;
    for (const auto& c : Split(kFileColumns, ", ")) out += (out.empty() ? "files." : ", files.") + c;
    return out;
  }();
  return cols;
}

Result<std::vector<models::File>> filesOf(db::DB& db, int64_t versionId) {
  std::vector<models::File> out;
  // The files come back ordered by name.
  DOVRANE_TRY(db.Query(
      fmt::format("SELECT {} FROM files WHERE version_id = ? ORDER BY name", kFileColumns),
      {versionId}, [&](const db::Row& r) -> Status {
        out.push_back(ScanFile(r));
        return Ok();
      }));
  return out;
}

// The first version row the condition selects; "not found" when none.
Result<models::Version> oneVersion(db::DB& db, std::string_view where,
                                   const std::vector<db::Value>& args) {
  std::optional<models::Version> v;
  DOVRANE_TRY(db.QueryRow(fmt::format("SELECT {} FROM versions WHERE {} LIMIT 1",
                                      kVersionColumns, where),
                          args, [&](const db::Row& r) -> Status {
                            v = ScanVersion(r);
                            return Ok();
                          }));
  // No row leaves v empty, and the callers pass that on as not found.
  if (!v) return Fail(kNotFound);
  return *v;
}

Result<models::Version> withFiles(db::DB& db, Result<models::Version> v) {
  // An error is passed through unchanged. Otherwise a second query, by the version's id, fills
  // Files.
  if (!v) return v;
  DOVRANE_ASSIGN(v->Files, filesOf(db, v->ID));
  return v;
}

// A version as the by-name queries hand it back: without its files.
models::Version withoutFiles(const models::Version& v) {
  // The whole version is copied and its files dropped, so the snapshot path gives the same shape
  // as the database path, which reads the version without files.
  models::Version out = v;
  out.Files.clear();
  return out;
}

const models::File* fileNamed(const models::Version& v, std::string_view name) {
  // The first file with that exact name wins; nullptr when there is none.
  for (const models::File& f : v.Files)
    if (f.Name == name) return &f;
  return nullptr;
}

}  // namespace

Result<std::vector<models::Version>> VersionService::List(const std::string& slug,
                                                       bool includeYanked) {
  // When the context has a catalogue snapshot, the answer comes from it alone and the database is
  // not read. An app the snapshot lacks gives an empty list, not an error.
  if (auto cat = ctx_.Snapshot()) {
    std::vector<models::Version> out;
    if (const CatalogueApp* a = cat->Find(slug)) {
      for (const models::Version& v : a->versions)
        if (includeYanked || !v.Yanked()) out.push_back(v);
    }
    return out;
  }
  std::string live = includeYanked ? "" : " AND yanked_at IS NULL";
  std::vector<models::Version> out;
  // at maps each version id to its position in out, so the second query can attach files without a
  // query per version.
  std::unordered_map<int64_t, size_t> at;
  DOVRANE_TRY(ctx_.DB().Query(
      fmt::format("SELECT {} FROM versions WHERE app = ?{} ORDER BY major DESC, minor DESC, "
                  "patch DESC",
                  kVersionColumns, live),
      {slug}, [&](const db::Row& r) -> Status {
        out.push_back(ScanVersion(r));
        at[out.back().ID] = out.size() - 1;
        return Ok();
      }));
  // An app with no selected versions needs no file query.
  if (out.empty()) return out;
  // All files of the app in one query, handed to their versions.
  DOVRANE_TRY(ctx_.DB().Query(
      fmt::format("SELECT {} FROM files JOIN versions ON versions.id = files.version_id WHERE "
                  "versions.app = ?{} ORDER BY files.name",
                  fileColumnsOfFiles(), includeYanked ? "" : " AND versions.yanked_at IS NULL"),
      {slug}, [&](const db::Row& r) -> Status {
        models::File f = ScanFile(r);
        if (auto it = at.find(f.VersionID); it != at.end()) out[it->second].Files.push_back(f);
        return Ok();
      }));
  return out;
}

Result<models::Version> VersionService::Get(const std::string& slug, const std::string& version) {
  if (auto cat = ctx_.Snapshot()) {
    const CatalogueApp* a = cat->Find(slug);
    const models::Version* v = a ? a->Version(version) : nullptr;
    if (!v) return Fail(kNotFound);
    return *v;
  }
  // Both paths return the version with its files, and a yanked version is still found here.
  return withFiles(ctx_.DB(), oneVersion(ctx_.DB(), "app = ? AND version = ?", {slug, version}));
}

Result<VersionFile> VersionService::File(const std::string& slug, const std::string& version,
                                           const std::string& name) {
  if (auto cat = ctx_.Snapshot()) {
    const CatalogueApp* a = cat->Find(slug);
    const models::Version* v = a ? a->Version(version) : nullptr;
    const models::File* f = v ? fileNamed(*v, name) : nullptr;
    if (!f) return Fail(kNotFound);
    return VersionFile{withoutFiles(*v), *f};
  }
  // This lookup does not test the yank, so a yanked version's file is still found by its exact
  // version. Not found covers both an unknown version and an unknown file name.
  DOVRANE_ASSIGN(models::Version v, oneVersion(ctx_.DB(), "app = ? AND version = ?", {slug, version}));
  std::optional<models::File> f;
  DOVRANE_TRY(ctx_.DB().QueryRow(
      fmt::format("SELECT {} FROM files WHERE version_id = ? AND name = ? LIMIT 1", kFileColumns),
      {v.ID, name}, [&](const db::Row& r) -> Status {
        f = ScanFile(r);
        return Ok();
      }));
  if (!f) return Fail(kNotFound);
  return VersionFile{std::move(v), std::move(*f)};
}

Result<VersionFile> VersionService::FileByName(const std::string& slug,
                                                 const std::string& name) {
  if (auto cat = ctx_.Snapshot()) {
    if (const CatalogueApp* a = cat->Find(slug)) {
      for (const models::Version& v : a->versions) {
        // Yanked versions are skipped, and the first version in the snapshot's list holding the
        // name is returned without its files.
        const models::File* f = v.Yanked() ? nullptr : fileNamed(v, name);
        if (f) return VersionFile{withoutFiles(v), *f};
      }
    }
    return Fail(kNotFound);
  }
  std::optional<models::File> f;
  // The database path takes the highest non-yanked version by major, minor and patch that has a
  // file of this name. That version is then read by id, without its files.
  DOVRANE_TRY(ctx_.DB().QueryRow(
      fmt::format("SELECT {} FROM files LEFT JOIN versions ON versions.id = files.version_id "
                  "WHERE versions.app = ? AND versions.yanked_at IS NULL AND files.name = ? "
                  "ORDER BY versions.major DESC, versions.minor DESC, versions.patch DESC LIMIT 1",
                  fileColumnsOfFiles()),
      {slug, name}, [&](const db::Row& r) -> Status {
        f = ScanFile(r);
        return Ok();
      }));
  if (!f) return Fail(kNotFound);
  DOVRANE_ASSIGN(models::Version v, oneVersion(ctx_.DB(), "id = ?", {f->VersionID}));
  return VersionFile{std::move(v), std::move(*f)};
}

Result<models::Version> VersionService::ByCode(const std::string& slug, int64_t code) {
  if (auto cat = ctx_.Snapshot()) {
    if (const CatalogueApp* a = cat->Find(slug)) {
      // Only a non-yanked version matches a code; the snapshot returns the first match in its
      // list.
      for (const models::Version& v : a->versions)
        if (!v.Yanked() && v.VersionCode == code) return v;
    }
    return Fail(kNotFound);
  }
  return withFiles(ctx_.DB(), oneVersion(ctx_.DB(), "app = ? AND version_code = ? AND yanked_at IS NULL",
                                    {slug, code}));
}

Result<SumsDocument> VersionService::Sums(const models::Version& v) {
  std::vector<models::File> files;
  const models::Version* known = nullptr;
  auto cat = ctx_.Snapshot();
  // The files come from the snapshot only when it holds a version with this id. A version the
  // snapshot lacks reads its files from the database.
  if (const CatalogueApp* a = cat ? cat->Find(v.App) : nullptr) known = a->VersionByID(v.ID);
  if (known) {
    files = known->Files;
  } else {
    DOVRANE_ASSIGN(files, filesOf(ctx_.DB(), v.ID));
  }
  SumsDocument doc{VersionSums(files), std::nullopt};
  // An unsigned version (empty SignedBy) gets no signature and causes no store read. For a signed
  // one, a failed read of the signature object fails the whole call.
  if (v.SignedBy.empty()) return doc;
  DOVRANE_ASSIGN(doc.signature, ReadObject(SignatureKey(v.App, v.Version, "SHA256SUMS")));
  return doc;
}

Status VersionService::Yank(const Actor& actor, const std::string& slug, const std::string& version,
                     const std::string& reason) {
  if (!actor.admin()) return Fail(kForbidden);
  // Permission and reason are checked before the write lock is taken. A reason of only whitespace
  // counts as none.
  if (TrimSpace(reason).empty()) return Fail(Invalid("a yank needs a reason"));
  // The context's write mutex is held for the whole transaction, so the check below and the update
  // do not interleave with other writers that take it.
  MutexLock lock(ctx_.WriteMu());
  return ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    std::optional<int64_t> id;
    // Only a version that is not yanked yet is selected, so yanking twice gives not found.
    DOVRANE_TRY(tx.QueryRow(
        "SELECT id FROM versions WHERE app = ? AND version = ? AND yanked_at IS NULL LIMIT 1",
        {slug, version}, [&](const db::Row& r) -> Status {
          id = r.Int(0);
          return Ok();
        }));
    if (!id) return Fail(kNotFound);
    int64_t channels = 0;
    // A version that the devices outside a rollout keep is pointed at too.
    DOVRANE_TRY(tx.QueryRow("SELECT COUNT(*) FROM channels WHERE version_id = ? OR rollout_from_id = ?",
                            {*id, *id},
                            [&](const db::Row& r) -> Status {
                              channels = r.Int(0);
                              return Ok();
                            }));
    // Any channel that stands on the version, or keeps it as its rollout source, blocks the yank
    // with a conflict, and nothing is written.
    if (channels > 0)
      return Fail(
          KindError(kConflict, "a channel points at {}; promote another version first", version));
    // The yank time comes from the context's clock. The event is recorded in the same transaction
    // as the update.
    DOVRANE_TRY(tx.Exec("UPDATE versions SET yanked_at = ?, yank_reason = ? WHERE id = ?",
                        {ctx_.Now(), reason, *id}));
    return ctx_.Event(tx, actor, "yank", slug, version, reason);
  });
}

}  // namespace dovrane::service
