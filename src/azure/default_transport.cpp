// Placeholder until the libcurl transport lands.
#include "azure/default_transport.hpp"

#include "dm/core/errors.hpp"

namespace dm::azure {

std::shared_ptr<HttpTransport> makeDefaultTransport(const ArmEnvironment&) {
  throw NotImplementedError("the libcurl transport");
}

}  // namespace dm::azure
