// Placeholder until the libcurl transport of the platform library lands.
#include "arm/zentrova/controller_transport.hpp"

#include "dm/core/errors.hpp"

namespace dm::arm::zentrova {

std::shared_ptr<azure::HttpTransport> makeControllerTransport(const ZentrovaOptions&) {
  throw NotImplementedError("the HTTPS transport of the controller client");
}

}  // namespace dm::arm::zentrova
