#pragma once
// The production transport chain for an environment: request id and logging, retry, the rate budget,
// libcurl.
#include <memory>

#include "dm/azure/arm_context.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

DM_API std::shared_ptr<HttpTransport> makeDefaultTransport(const ArmEnvironment& environment);

}  // namespace dm::azure
