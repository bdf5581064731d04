#pragma once
// Azure AD credentials: something that hands out bearer tokens for a scope.
#include <chrono>
#include <memory>
#include <string>

#include "dm/core/export.hpp"

namespace dm::azure {

struct DM_API AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiresOn;
};

class DM_API TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  /// A valid token for `scope` (e.g. "https://management.azure.com/.default"); cached tokens are reused
  /// until shortly before they expire. Throws AzureError when the authority refuses (naming tenant and
  /// client, never the secret).
  virtual AccessToken getToken(const std::string& scope) = 0;
};

/// A fixed token, for tests and for tokens obtained elsewhere.
class DM_API StaticTokenCredential : public TokenCredential {
 public:
  explicit StaticTokenCredential(std::string token) : token_(std::move(token)) {}
  AccessToken getToken(const std::string&) override {
    return {token_, std::chrono::system_clock::now() + std::chrono::hours(1)};
  }

 private:
  std::string token_;
};

}  // namespace dm::azure
