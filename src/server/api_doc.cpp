// The API description document, embedded from docs/openapi.yaml at build
// time. No route serves it; it travels with the program.
#include <string_view>
#include <utility>
#include <vector>

#include "server/api.h"

namespace dovrane::embedded {
const std::vector<std::pair<std::string_view, std::string_view>>& apidoc();
}

namespace dovrane::server::api {

std::string_view Document() {
  for (const auto& [name, text] : embedded::apidoc())
    if (name == "openapi.yaml") return text;
  return {};
}

}  // namespace dovrane::server::api
