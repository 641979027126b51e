// The version a channel stands on, for readers that need only its text (an
// app's detail in the JSON API). One query, no lock: a channel row is
// replaced whole by its promotion, so a reader sees it before or after.
#include <optional>

#include "service/catalogue.h"
#include "service/channels.h"

namespace dovrane::service {

Result<std::string> ChannelService::VersionText(const std::string& slug, const std::string& channel) {
  if (auto cat = ctx_.Snapshot()) {
    const CatalogueApp* a = cat->Find(slug);
    const models::Channel* row = a ? a->Channel(channel) : nullptr;
    const models::Version* v =
        row && row->VersionID ? a->VersionByID(*row->VersionID) : nullptr;
    if (!v) return Fail(kNotFound);
    return v->Version;
  }
  std::optional<std::string> version;
  DOVRANE_TRY(ctx_.DB().QueryRow(
      "SELECT versions.version FROM channels JOIN versions ON versions.id = channels.version_id "
      "WHERE channels.app = ? AND channels.name = ?",
      {slug, channel}, [&](const db::Row& r) -> Status {
        version = r.Text(0);
        return Ok();
      }));
  if (!version) return Fail(kNotFound);
  return *version;
}

}  // namespace dovrane::service
