// Channels, drafts and the update check (channels.cpp), and a channel's
// version text for readers (channel_read.cpp). Thread-safe.
//
// A channel moves only by a manifest that an app key signed over exactly
// the bytes Draft gives; each move takes the next serial, so no signed
// manifest can be replayed. Channel names: "^[a-z][a-z0-9-]{0,31}$".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/channel_types.h"
#include "service/context.h"

namespace dovrane::service {

class ChannelService {
 public:
  explicit ChannelService(Context& ctx) : ctx_(ctx) {}

  // The next manifest of the channel, in canonical form (no final line
  // feed): the given version, or the current one when version is empty or
  // equal to it (a re-sign). Changes nothing. Errors: "invalid: channel
  // %q"; "not found" for an unknown app or version; the refusals of the
  // actor (a CI job by its publishers' promote or re-sign rule, anyone else
  // by mayPublish); "conflict: <app>/<channel> points at no version yet";
  // "conflict: <version> is yanked". A missing app and one the actor may
  // not see make the same queries.
  // rollout: the share of devices (1 to 100) that the draft's version
  // reaches; when not given: every device for a named version, the
  // rollout as it stands for the scheduled re-sign (no version). Below
  // 100 the manifest names the version the other devices keep: the one the
  // channel stands on, or the from-version of the rollout in progress.
  // Further errors: "invalid: rollout N is not between 1 and 100";
  // "conflict: <app>/<channel> points at no version yet; promote a first
  // version to every device"; "conflict: rollout of V is at N%; halt it by
  // promoting F" (a rollout is never lowered).
  Result<std::string> Draft(const Actor& actor, const std::string& slug,
                            const std::string& channel, const std::string& version,
                            std::optional<int64_t> rollout = std::nullopt);
  // Moves the channel by a signed draft; returns the saved channel row.
  // Runs under the write mutex and in one transaction: a refusal changes
  // neither the row nor the audit log. Errors, in the order checked:
  // "invalid: manifest: <decoder error>"; "invalid: manifest is for
  // <app>/<channel>"; those of Draft for the channel name, the app and the
  // actor; "conflict: manifest serial N, the channel expects M"; "invalid:
  // manifest issued <time>; draft and sign it again" (more than an hour
  // off); "invalid: manifest names unknown version V"; "conflict: V is
  // yanked"; "invalid: manifest is not the draft for V serial N as
  // published; draft it again and sign it unchanged"; the "invalid" errors
  // of Context::AppKeys; "forbidden: <why the signature does not verify>";
  // store and database errors unchanged.
  Result<models::Channel> Promote(const Actor& actor, const std::string& slug,
                                  const std::string& channel, std::string_view manifest,
                                  std::string_view signature);
  // The channel's state for readers: one query, no lock. "invalid:
  // channel %q"; "not found" when the channel stands on no version or does
  // not exist.
  Result<service::Current> Current(const models::App& app, const std::string& channel);
  // Whether the channel offers something newer than what the caller has:
  // by versionCode when currentCode > 0 (a version without one is then never
  // offered), else by version text when given, else always. nullopt: nothing
  // newer, also for a channel that never moved. Errors: "invalid: channel
  // %q"; "invalid: current: <parse error>"; those of PickFile.
  // During a staged rollout the device (empty: none) decides which version
  // is considered: the rolling one when it is inside the rollout
  // (signing::InsideRollout), else the one the other devices keep.
  Result<std::optional<CheckResult>> Check(const models::App& app, const std::string& channel,
                                           const std::string& current, int64_t currentCode,
                                           const std::string& platform, const std::string& format,
                                           const std::string& device = "");
  // The version text the app's channel stands on; "not found" when the
  // channel does not exist or stands on no version (channel_read.cpp).
  Result<std::string> VersionText(const std::string& slug, const std::string& channel);
  // The one file whose platform and format match (empty matches any).
  // "invalid: several files match; name platform and format"; "not found".
  static Result<models::File> PickFile(const std::vector<models::File>& files,
                                       std::string_view platform, std::string_view format);
  // "<public base>/<app>/<version>/<name>": a file's download URL.
  std::string FileURL(std::string_view app, std::string_view version, std::string_view name) const;
  // "<public base>/<app>/channels/<channel>.json": a channel's manifest URL.
  std::string ManifestURL(std::string_view app, std::string_view channel) const;

 private:
  // Whether the actor may move (or, resign, re-sign) the app's channel: a
  // CI job by the publisher rules, anyone else by mayPublish.
  Status mayMove(db::Querier& q, const Actor& actor, const models::App& app,
                 const std::string& channel, bool resign);

  Context& ctx_;
};

}  // namespace dovrane::service
