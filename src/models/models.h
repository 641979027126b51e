// The catalogue's records, one per table, and the version number value.
// Plain values: thread-safe to copy and read.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane::models {

// The enumerated settings. Each has one table (EnumTable below) of its values
// and their text, which is what the database stores, the command line takes
// and JSON shows; code compares the values, never the text.
enum class AppKind { kAPK, kBinary, kWPPlugin };
enum class AppAccess { kPublic, kToken };
enum class TokenRole { kRead, kPublish, kAdmin };
enum class DomainMode { kStandard, kAPKLegacy, kAutoindex };
enum class PublisherProvider { kGitLab };

// The table of one enumeration, in the order its messages list the values.
template <typename E>
struct EnumTable;
template <>
struct EnumTable<AppKind> {
  static constexpr std::array<std::pair<AppKind, std::string_view>, 3> kValues{
      {{AppKind::kAPK, "apk"}, {AppKind::kBinary, "binary"}, {AppKind::kWPPlugin, "wp-plugin"}}};
};
template <>
struct EnumTable<AppAccess> {
  static constexpr std::array<std::pair<AppAccess, std::string_view>, 2> kValues{
      {{AppAccess::kPublic, "public"}, {AppAccess::kToken, "token"}}};
};
template <>
struct EnumTable<TokenRole> {
  static constexpr std::array<std::pair<TokenRole, std::string_view>, 3> kValues{
      {{TokenRole::kRead, "read"}, {TokenRole::kPublish, "publish"}, {TokenRole::kAdmin, "admin"}}};
};
template <>
struct EnumTable<DomainMode> {
  static constexpr std::array<std::pair<DomainMode, std::string_view>, 3> kValues{
      {{DomainMode::kStandard, "standard"},
       {DomainMode::kAPKLegacy, "apk-legacy"},
       {DomainMode::kAutoindex, "autoindex"}}};
};
template <>
struct EnumTable<PublisherProvider> {
  static constexpr std::array<std::pair<PublisherProvider, std::string_view>, 1> kValues{
      {{PublisherProvider::kGitLab, "gitlab"}}};
};

template <typename E>
concept Enumerated = requires { EnumTable<E>::kValues; };

// The text of a value.
template <Enumerated E>
constexpr std::string_view Text(E v) {
  for (const auto& [value, text] : EnumTable<E>::kValues)
    if (value == v) return text;
  return {};
}

// The value whose text is exactly this (letter case included); none otherwise.
template <Enumerated E>
constexpr std::optional<E> Parse(std::string_view text) {
  for (const auto& [value, text2] : EnumTable<E>::kValues)
    if (text2 == text) return value;
  return std::nullopt;
}

// Every text in table order, for messages: "apk, binary or wp-plugin".
template <Enumerated E>
std::string Choices() {
  const auto& values = EnumTable<E>::kValues;
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += values[i].second;
  }
  return out;
}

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
  std::string Slug, Name;
  AppKind Kind = AppKind::kBinary;
  AppAccess Access = AppAccess::kPublic;
  std::string TagPrefix, APKPackage, APKSigner;
  Time CreatedAt{};
  bool Public() const { return Access == AppAccess::kPublic; }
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
  // A staged rollout in progress: the share of devices (1 to 99) on
  // VersionID; the rest stay on RolloutFromID. 0: every device.
  int64_t Rollout = 0;
  std::optional<int64_t> RolloutFromID;
};

struct Token {
  std::string ID, Hash, Label;
  TokenRole Role = TokenRole::kRead;
  std::string Apps;
  Time CreatedAt{};
  OptTime ExpiresAt, RevokedAt, LastSeenAt;
  std::string LastSeenApp, LastSeenVersion;

  bool Active(Time now) const;
  bool Covers(std::string_view slug) const;
};

struct Domain {
  std::string Host, Prefix, App;
  DomainMode Mode = DomainMode::kStandard;
  std::string LatestPath;
};

struct Publisher {
  int64_t ID = 0;
  std::string App;
  PublisherProvider Provider = PublisherProvider::kGitLab;
  std::string Issuer, GitLabProject, GitLabProjectID;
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

// Enumerated values format as their text.
template <dovrane::models::Enumerated E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(E v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(dovrane::models::Text(v), ctx);
  }
};
