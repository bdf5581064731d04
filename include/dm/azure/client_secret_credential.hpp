#pragma once
// Azure AD client-credentials flow of a service principal.
#include <memory>
#include <string>

#include "dm/azure/credential.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

/// A token source for a service principal: POST <authorityHost>/<tenant>/oauth2/v2.0/token, cached per
/// scope until shortly before expiry. Errors name tenant and client id, never the secret.
/// `transport` null: the current ArmContext's transport (and authority host when `authorityHost` is empty).
DM_API std::shared_ptr<TokenCredential> makeClientSecretCredential(std::string tenantId, std::string clientId,
                                                                   std::string secret,
                                                                   std::string authorityHost = {},
                                                                   std::shared_ptr<HttpTransport> transport = {});

}  // namespace dm::azure
