// The catalogue's records, one per table, and the version number value.
// Plain values: thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane::models {

struct SemVer {
  int64_t Major = 0, Minor = 0, Patch = 0;
  bool Less(const SemVer& o) const;
  std::string String() const;
  bool operator==(const SemVer&) const = default;
};

// "X.Y.Z": three parts of 1-9 digits without leading zeros. Error:
// "version %q is not X.Y.Z".
Result<SemVer> ParseSemVer(std::string_view text);

struct App {
  std::string Slug, Name, Kind, Access, TagPrefix, APKPackage, APKSigner;
  Time CreatedAt{};
  bool Public() const { return Access == "public"; }
};

struct File {
  int64_t ID = 0;
  int64_t VersionID = 0;
  std::string Name, Platform, Format;
  int64_t Size = 0;
  std::string SHA256, ObjectKey;
  Time CreatedAt{};
};

struct Version {
  int64_t ID = 0;
  std::string App, Version;
  int64_t Major = 0, Minor = 0, Patch = 0;
  int64_t VersionCode = 0;
  std::string Notes, CommitSHA, PipelineID, Tag, PublishedBy;
  Time PublishedAt{};
  OptTime YankedAt;
  std::string YankReason, SumsSHA256, SignedBy;
  std::vector<File> Files;  // loaded on request

  bool Yanked() const { return YankedAt.has_value(); }
  SemVer Sem() const { return {Major, Minor, Patch}; }
};

struct Channel {
  std::string App, Name;
  std::optional<int64_t> VersionID;
  int64_t Serial = 0;
  std::string ManifestKey;
  OptTime ExpiresAt;
  Time UpdatedAt{};
};

struct Token {
  std::string ID, Hash, Label, Role, Apps;
  Time CreatedAt{};
  OptTime ExpiresAt, RevokedAt, LastSeenAt;
  std::string LastSeenApp, LastSeenVersion;

  bool Active(Time now) const;
  bool Covers(std::string_view slug) const;
};

struct Domain {
  std::string Host, Prefix, App, Mode, LatestPath;
};

struct Publisher {
  int64_t ID = 0;
  std::string App, Provider, Issuer, GitLabProject, GitLabProjectID;
  Time CreatedAt{};
};

struct Event {
  int64_t ID = 0;
  Time At{};
  std::string Actor, Action, App, Version, Detail;
};

struct Setting {
  std::string Key;
  std::string Value;  // bytes
};

}  // namespace dovrane::models
