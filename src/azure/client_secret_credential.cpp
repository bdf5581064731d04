// Placeholder until the token source lands.
#include "dm/azure/client_secret_credential.hpp"

#include "dm/core/errors.hpp"

namespace dm::azure {

std::shared_ptr<TokenCredential> makeClientSecretCredential(std::string, std::string, std::string, std::string,
                                                            std::shared_ptr<HttpTransport>) {
  throw NotImplementedError("makeClientSecretCredential");
}

}  // namespace dm::azure
