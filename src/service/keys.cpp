// The keys document in force: root keys from the configuration and the
// signed keys.json kept in the settings table.
#include "service/service.h"

namespace dovrane::service {

Status Service::initKeys() {
  // Root keys are checked for their form by config::Validate; parsing them
  // into keys and loading the stored document come with the keys document.
  return Ok();
}

}  // namespace dovrane::service
