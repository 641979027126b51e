// The operations of the JSON API as the routing layer binds them and the
// API document describes them, in the order they are registered. A route
// set registers each one with its handler (api::Register).
// Thread-safe: constants.
#pragma once

#include "server/operation.h"

namespace dovrane::server::api {

inline const Operation kListApps{"ListApps", "GET", "/api/v1/apps"};
inline const Operation kGetApp{"GetApp", "GET", "/api/v1/apps/:app", {{"yanked", ParamType::kBoolean}}};
inline const Operation kCheckUpdate{"CheckUpdate",
                                    "GET",
                                    "/api/v1/check",
                                    {{"app", ParamType::kText, true},
                                     {"channel"},
                                     {"current"},
                                     {"current_code", ParamType::kInteger},
                                     {"platform"},
                                     {"format"},
                                     {"device"}}};
inline const Operation kPublishVersion{
    "PublishVersion", "POST", "/api/v1/apps/:app/versions", {}, BodyKind::kMultipart};
inline const Operation kYankVersion{
    "YankVersion", "POST", "/api/v1/apps/:app/versions/:version/yank", {}, BodyKind::kJSON, {"reason"}};
inline const Operation kDraftManifest{"DraftManifest", "POST", "/api/v1/apps/:app/channels/:channel/draft",
                                      {}, BodyKind::kOptionalJSON, {"version"}, {"rollout"}};
inline const Operation kPromoteChannel{"PromoteChannel", "PUT", "/api/v1/apps/:app/channels/:channel",
                                       {}, BodyKind::kJSON, {"manifest", "signature"}};

}  // namespace dovrane::server::api
