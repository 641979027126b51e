// Publishing a version: authorization, the checks of every file and of the
// signed SHA256SUMS, the objects in the store, and the one transaction that
// records the version, its files, a first signer pin and the audit events.
#include <fmt/format.h>
#include <re2/re2.h>

#include <functional>
#include <mutex>

#include "apk/apk.h"
#include "service/objects.h"
#include "service/versions.h"
#include "signing/documents.h"
#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::service {
namespace {

// An upload that passed its checks.
struct CheckedUpload {
  models::File file;       // name, platform, format, size, digest
  int64_t versionCode = 0;  // APKs only
  std::string signer;       // APKs only: the signing certificate's SHA-256, lower case
};

// The APK reader's positioned reads, served by the upload's open file.
class FileAccess : public apk::RandomAccess {
 public:
  explicit FileAccess(const dovrane::File& f) : f_(f) {}
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override {
    return f_.ReadAt(offset, buf, n);
  }

 private:
  const dovrane::File& f_;
};

// The rules of one file by itself. The file is opened once; its digest is
// read through only when the upload did not bring one from spooling.
Result<CheckedUpload> checkUpload(const models::App& app, const Upload& up, int64_t maxBytes) {
  static const RE2 kPlatform("^(any|android|[a-z0-9]+-[a-z0-9]+)$");
  const std::string& name = up.Name;
  if (!storage::ValidKey(name) || name.find('/') != std::string::npos)
    return Fail(Invalid("file name {}", Quote(name)));
  if (name.starts_with("SHA256SUMS"))
    return Fail(Invalid("file name {} is the version's checksum list", Quote(name)));
  if (!RE2::FullMatch(up.Platform, kPlatform))
    return Fail(Invalid("file {}: platform {}", name, Quote(up.Platform)));
  if (!FormatContentType(up.Format))
    return Fail(Invalid("file {}: format {}", name, Quote(up.Format)));
  if (app.Kind == models::AppKind::kAPK && (up.Platform != "android" || up.Format != "apk"))
    return Fail(Invalid("file {}: an apk app takes android/apk files", name));
  if (app.Kind == models::AppKind::kWPPlugin && (up.Platform != "any" || up.Format != "zip"))
    return Fail(Invalid("file {}: a wp-plugin app takes any/zip files", name));

  DOVRANE_ASSIGN(FilePtr f, OpenRead(up.Path));
  DOVRANE_ASSIGN(int64_t size, f->Size());
  if (size == 0 || size > maxBytes) return Fail(Invalid("file {}: size {}", name, size));
  std::string digest = ToLower(up.SHA256);
  if (digest.empty()) {
    DOVRANE_ASSIGN(digest, HashFile(*f));
  }
  CheckedUpload out{models::File{.Name = name, .Platform = up.Platform, .Format = up.Format,
                                 .Size = size, .SHA256 = digest}};
  if (up.Format != "apk") return out;

  auto info = apk::Inspect(FileAccess(*f), size);
  if (!info) return Fail(Invalid("file {}: {}", name, info.error().message()));
  if (!app.APKPackage.empty() && info->Package != app.APKPackage)
    return Fail(Invalid("file {}: package {}, the app is {}", name, info->Package, app.APKPackage));
  if (!app.APKSigner.empty() && !EqualFold(info->SigningCertSHA256, app.APKSigner))
    return Fail(KindError(kForbidden, "file {} is signed by {}, the app pins {}", name,
                          info->SigningCertSHA256, app.APKSigner));
  if (info->VersionCode <= 0)
    return Fail(Invalid("file {}: versionCode {}", name, info->VersionCode));
  out.versionCode = info->VersionCode;
  out.signer = ToLower(info->SigningCertSHA256);
  return out;
}

// A new version must follow every version the app has had, yanked ones
// included. Returns the highest versionCode so far. Works on the service's
// connection as well as inside a transaction.
Result<int64_t> checkOrder(db::Querier& h, const std::string& slug, const std::string& version,
                           const models::SemVer& sem) {
  int64_t highest = 0;
  DOVRANE_TRY(h.Query(
      "SELECT version, major, minor, patch, version_code FROM versions WHERE app = ?", {slug},
      [&](const db::Row& r) -> Status {
        std::string existing = r.Text(0);
        if (existing == version)
          return Fail(KindError(kConflict, "{} {} is already published", slug, version));
        models::SemVer old{r.Int(1), r.Int(2), r.Int(3)};
        if (!old.Less(sem))
          return Fail(KindError(kConflict, "{} is not higher than {}", version, existing));
        highest = std::max(highest, r.Int(4));
        return Ok();
      }));
  return highest;
}

Error versionCodeConflict(int64_t code, int64_t highest) {
  return KindError(kConflict, "versionCode {} is not higher than {}", code, highest);
}

// The SHA256SUMS text, the signature as uploaded and the id of the key that
// verified it; both empty for an unsigned version.
struct SignedSums {
  std::string text, signature, keyId;
};

// appKeys is asked only once the text matches, so that a caller without keys
// still learns first that its upload and its SHA256SUMS disagree.
using AppKeysFn = std::function<Result<std::vector<signing::PublicKey>>()>;

Result<SignedSums> checkSums(const Actor& actor, const std::vector<models::File>& files,
                             const PublishInput& in, const AppKeysFn& appKeys) {
  std::string text = VersionService::VersionSums(files);
  if (in.SumsSignature.empty()) {
    if (!actor.CLI.empty()) return SignedSums{std::move(text), "", ""};
    return Fail(Invalid("a version must be signed: send SHA256SUMS and its signature"));
  }
  if (in.Sums != text)
    return Fail(Invalid("the signed SHA256SUMS does not list exactly the uploaded files"));
  DOVRANE_ASSIGN(auto keys, appKeys());
  auto key = signing::Verify(keys, text, in.SumsSignature);
  if (!key) return Fail(KindError(kForbidden, "SHA256SUMS: {}", key.error().message()));
  return SignedSums{std::move(text), in.SumsSignature, key->IdText()};
}

// An object that is already there holds the same bytes (its key is their
// digest), so finding it counts as success. A file the caller gave away is
// linked into place where the store can (the local driver on the same file
// system); otherwise a spooled file is copied by the kernel where the store
// can (the local driver's copy_file_range). Its digest goes along, so that
// S3 gets the upload signed without reading the file a second time.
Status putFile(storage::Storage& store, const Upload& up, const models::File& f) {
  DOVRANE_ASSIGN(FilePtr file, OpenRead(up.Path));
  FileReader body(std::move(file));
  if (up.GivenAway) body.GiveAway();
  body.KnowSHA256(f.SHA256);
  std::string type(FormatContentType(f.Format).value_or("application/octet-stream"));
  Status st = store.Put(f.ObjectKey, type, f.Size, body);
  body.Close();
  if (!st && st.error().Is(storage::kExists)) return Ok();
  return st;
}

}  // namespace

std::string VersionService::VersionSums(const std::vector<models::File>& files) {
  std::vector<signing::SumsEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.Name, f.SHA256});
  return signing::Sums(std::move(entries));
}

Result<PublishGrant> VersionService::AuthorizePublish(const Actor& actor, const std::string& slug) {
  // Not the actor's view of the app: a CI job on a token app is judged by
  // the publisher rules, which decide between "not found" and "forbidden".
  // An app that does not exist is judged as its stand-in, so that it costs
  // what a hidden token app costs, and is "not found" whatever the rules say.
  DOVRANE_ASSIGN(FoundApp found, ctx_.FindApp(ctx_.DB(), slug));
  Status allowed = Ok();
  if (actor.CI)
    allowed = ctx_.CIAllows(ctx_.DB(), actor, found.app, TagCheck(found.app.TagPrefix));
  else if (!actor.mayPublish(slug))
    allowed = Fail(refuse(actor, found.app));
  if (!found.exists) return Fail(kNotFound);
  DOVRANE_TRY(allowed);
  return PublishGrant(actor, std::move(found.app));
}

Result<models::Version> VersionService::Publish(const Actor& actor, const std::string& slug,
                                         PublishInput in) {
  DOVRANE_ASSIGN(PublishGrant grant, AuthorizePublish(actor, slug));
  return Publish(grant, std::move(in));
}

Result<models::Version> VersionService::Publish(const PublishGrant& grant, PublishInput in) {
  const Actor& actor = grant.Actor();
  const models::App& app = grant.App();
  const std::string& slug = app.Slug;
  if (actor.CI) {
    DOVRANE_TRY(ctx_.CIAllows(ctx_.DB(), actor, app, ReleaseCheck(app.TagPrefix, in.Version)));
    // What a job sends about itself is never recorded; its verified claims are.
    in.Commit = actor.CI->SHA;
    in.Pipeline = actor.CI->PipelineID;
    in.Tag = actor.CI->Ref;
  }
  auto sem = models::ParseSemVer(in.Version);
  if (!sem) return Fail(Invalid("{}", sem.error().message()));
  if (in.Files.empty() || in.Files.size() > kMaxVersionFiles)
    return Fail(Invalid("a version has 1 to {} files", kMaxVersionFiles));

  // Everything up to the transaction runs without the process's write lock,
  // so that storing a large upload holds up no promotion, yank or other
  // publication; what the record depends on is decided again inside it.
  DOVRANE_ASSIGN(int64_t highestCode, checkOrder(ctx_.DB(), slug, in.Version, *sem));

  models::Version v{.App = slug, .Version = in.Version, .Major = sem->Major, .Minor = sem->Minor,
                    .Patch = sem->Patch, .Notes = in.Notes, .CommitSHA = in.Commit,
                    .PipelineID = in.Pipeline, .Tag = in.Tag, .PublishedBy = actor.Name(),
                    .PublishedAt = ctx_.Now()};
  if (!actor.CLI.empty() && in.PublishedAt != Time{}) v.PublishedAt = in.PublishedAt;

  // While the app has no pin, the first APK's signer is the candidate and
  // every other APK of the publication must carry the same one: a pin
  // taken from whichever APK came last would silently disown the others.
  std::string pin, pinFile;
  for (size_t i = 0; i < in.Files.size(); ++i) {
    const Upload& up = in.Files[i];
    DOVRANE_ASSIGN(CheckedUpload c, checkUpload(app, up, ctx_.Config().storage.max_file_bytes));
    for (size_t j = 0; j < i; ++j) {
      const Upload& e = in.Files[j];
      if (e.Name == up.Name || (e.Platform == up.Platform && e.Format == up.Format))
        return Fail(Invalid("file {}: two files share a name, or a platform and format", up.Name));
    }
    if (up.Format == "apk") {
      // The candidate binds the later APKs as a pin would.
      if (app.APKSigner.empty() && !pin.empty() && !EqualFold(c.signer, pin))
        return Fail(KindError(kForbidden, "file {} is signed by {}, the app pins {}", up.Name,
                              c.signer, pin));
      if (c.versionCode <= highestCode) return Fail(versionCodeConflict(c.versionCode, highestCode));
      if (v.VersionCode != 0 && v.VersionCode != c.versionCode)
        return Fail(Invalid("the APKs of one version carry different versionCodes"));
      v.VersionCode = c.versionCode;
      if (app.APKSigner.empty() && pin.empty()) {
        pin = c.signer;
        pinFile = up.Name;
      }
    }
    c.file.ObjectKey = BlobKey(slug, c.file.SHA256);
    c.file.CreatedAt = v.PublishedAt;
    v.Files.push_back(std::move(c.file));
  }

  DOVRANE_ASSIGN(SignedSums sums, checkSums(actor, v.Files, in, [&] { return ctx_.AppKeys(ctx_.DB(), slug); }));
  v.SumsSHA256 = signing::SHA256Hex(sums.text);
  v.SignedBy = sums.keyId;

  for (size_t i = 0; i < in.Files.size(); ++i)
    DOVRANE_TRY(putFile(ctx_.Store(), in.Files[i], v.Files[i]));

  // A signature object that is already there is either a version's own (and
  // then the transaction below finds the version and refuses) or the
  // leftover of a publication that failed after storing it. Which one is
  // decided inside the transaction, under the database's write lock that
  // other processes publishing the same version wait on too; so is whether
  // the object this publication stored is still its own (a rival publication
  // of the same version may have replaced it and then failed).
  std::string sigKey = SignatureKey(slug, v.Version, "SHA256SUMS");
  bool leftover = false;
  if (!sums.signature.empty()) {
    StringReader body(sums.signature);
    Status put = ctx_.Store().Put(sigKey, "text/plain", static_cast<int64_t>(sums.signature.size()), body);
    if (!put && !put.error().Is(storage::kExists)) return Fail(put.error());
    leftover = !put;
  }

  // No cancellation from here on: the objects are stored, and the version is
  // either recorded whole or not at all.
  MutexLock lock(ctx_.WriteMu());
  DOVRANE_TRY(ctx_.DB().Tx([&](db::Conn& tx) -> Status {
    // The signature object may be replaced below, before the commit.
    DOVRANE_TRY(Context::TurnOnApp(tx, slug));
    DOVRANE_ASSIGN(int64_t highest, checkOrder(tx, slug, v.Version, *sem));
    if (v.VersionCode != 0 && v.VersionCode <= highest)
      return Fail(versionCodeConflict(v.VersionCode, highest));
    if (!sums.signature.empty() && !leftover) {
      auto stored = ReadObject(sigKey);
      leftover = !stored || *stored != sums.signature;
    }
    if (leftover) {
      StringReader body(sums.signature);
      DOVRANE_TRY(ctx_.Store().Replace(sigKey, "text/plain",
                                  static_cast<int64_t>(sums.signature.size()), body));
      ctx_.Log().Warn("replaced a left-over signature object", {{"key", sigKey}});
    }
    DOVRANE_TRY(tx.Exec(
        "INSERT INTO versions (app, version, major, minor, patch, version_code, notes, "
        "commit_sha, pipeline_id, tag, published_by, published_at, sums_sha256, signed_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {v.App, v.Version, v.Major, v.Minor, v.Patch, v.VersionCode, v.Notes, v.CommitSHA,
         v.PipelineID, v.Tag, v.PublishedBy, v.PublishedAt, v.SumsSHA256, v.SignedBy}));
    v.ID = tx.LastInsertId();
    for (auto& f : v.Files) {
      f.VersionID = v.ID;
      DOVRANE_TRY(tx.Exec(
          "INSERT INTO files (version_id, name, platform, format, size, sha256, object_key, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {f.VersionID, f.Name, f.Platform, f.Format, f.Size, f.SHA256, f.ObjectKey,
           f.CreatedAt}));
      f.ID = tx.LastInsertId();
    }
    if (!pin.empty()) {
      // Only an app that still has no pin gets one: a pin set meanwhile (by
      // `app save` in another process) stays, and must then match.
      DOVRANE_TRY(tx.Exec("UPDATE apps SET apk_signer = ? WHERE slug = ? AND apk_signer = ''",
                          {pin, slug}));
      if (tx.Changes() > 0) {
        DOVRANE_TRY(ctx_.Event(tx, actor, "signer-pin", slug, v.Version, pin));
      } else {
        std::string pinned;
        DOVRANE_TRY(tx.QueryRow("SELECT apk_signer FROM apps WHERE slug = ?", {slug},
                                [&](const db::Row& r) -> Status {
                                  pinned = r.Text(0);
                                  return Ok();
                                }));
        if (!EqualFold(pinned, pin))
          return Fail(KindError(kForbidden, "file {} is signed by {}, the app pins {}", pinFile,
                                pin, pinned));
      }
    }
    // An unsigned import logs its SHA256SUMS digest without a signature.
    DOVRANE_TRY(ctx_.AppendLeaf(
        tx, signing::tlog::MakeRecord("sums", slug, v.Version, sums.text, sums.signature)));
    return ctx_.Event(tx, actor, "publish", slug, v.Version, fmt::format("{} files", v.Files.size()));
  }));

  ctx_.Log().Info("published", {{"app", slug}, {"version", v.Version}, {"by", v.PublishedBy}});
  return v;
}

}  // namespace dovrane::service
