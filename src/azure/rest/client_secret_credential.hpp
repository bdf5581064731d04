#pragma once
// The client-credentials token source behind makeClientSecretCredential, with its clock as a seam.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dm/azure/credential.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure::rest {

using Clock = std::function<std::chrono::system_clock::time_point()>;

/// Asks `<authorityHost>/<tenant>/oauth2/v2.0/token` for a token and shares it, through a process-wide cache
/// keyed by authority, tenant, client, secret digest and scope, with every credential of the same principal.
/// A cached token is renewed 5 minutes before it expires (or halfway through a shorter lifetime).
class DM_API ClientSecretCredential : public TokenCredential {
 public:
  /// Empty `authorityHost` or null `transport`: those of ArmContext::current() at the time of each request.
  ClientSecretCredential(std::string tenantId, std::string clientId, std::string secret, std::string authorityHost,
                         std::shared_ptr<HttpTransport> transport, Clock clock = {});
  ~ClientSecretCredential() override;

  /// Throws AzureError naming tenant and client id (never the secret) when the authority refuses or
  /// cannot be reached, or answers without a token.
  AccessToken getToken(const std::string& scope) override;

  /// Forgets every cached token of the process (tests).
  static void clearCache();

 private:
  std::string tenantId_;
  std::string clientId_;
  std::string secret_;
  std::string authorityHost_;
  std::shared_ptr<HttpTransport> transport_;
  Clock clock_;
};

}  // namespace dm::azure::rest
