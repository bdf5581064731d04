#pragma once
// The HTTPS transport the controller client uses when it is given options rather than a transport.
#include <memory>

#include "dm/arm/zentrova.hpp"
#include "dm/azure/http.hpp"

namespace dm::arm::zentrova {

/// A transport that verifies TLS (with options.caFile when given) and gives up after the options' connect and
/// total time-outs with azure::TransportError. No retries: controller actions are not all safe to repeat.
std::shared_ptr<azure::HttpTransport> makeControllerTransport(const ZentrovaOptions& options);

}  // namespace dm::arm::zentrova
