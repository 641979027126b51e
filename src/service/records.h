// Reading records from result rows. Each kColumns constant lists a table's
// columns in record order; the matching scan function reads a row selected
// with exactly those columns. A record with an enumerated column fails to
// scan when the stored text is none of its values. Thread-safe (pure).
#pragma once

#include "db/db.h"
#include "models/models.h"

namespace dovrane::service {

inline constexpr const char* kAppColumns =
    "slug, name, kind, access, tag_prefix, apk_package, apk_signer, created_at";
inline constexpr const char* kVersionColumns =
    "id, app, version, major, minor, patch, version_code, notes, commit_sha, pipeline_id, tag, "
    "published_by, published_at, yanked_at, yank_reason, sums_sha256, signed_by";
inline constexpr const char* kFileColumns =
    "id, version_id, name, platform, format, size, sha256, object_key, created_at";
inline constexpr const char* kChannelColumns =
    "app, name, version_id, serial, manifest_key, expires_at, updated_at, rollout, rollout_from_id";
inline constexpr const char* kTokenColumns =
    "id, hash, label, role, apps, created_at, expires_at, revoked_at, last_seen_at, "
    "last_seen_app, last_seen_version";
inline constexpr const char* kDomainColumns = "host, prefix, app, mode, latest_path";
inline constexpr const char* kPublisherColumns =
    "id, app, provider, issuer, gitlab_project, gitlab_project_id, created_at";
inline constexpr const char* kEventColumns = "id, at, actor, action, app, version, detail";

Result<models::App> ScanApp(const db::Row& r);
models::Version ScanVersion(const db::Row& r);
// A file's columns from column `first` on (after another record's in a join).
models::File ScanFile(const db::Row& r, int first = 0);
// A channel's columns from column `first` on (after another record's in a join).
models::Channel ScanChannel(const db::Row& r, int first = 0);
Result<models::Token> ScanToken(const db::Row& r);
Result<models::Domain> ScanDomain(const db::Row& r);
Result<models::Publisher> ScanPublisher(const db::Row& r);
models::Event ScanEvent(const db::Row& r);

}  // namespace dovrane::service
