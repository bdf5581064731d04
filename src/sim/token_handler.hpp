#pragma once
// The simulated Azure AD token endpoint: POST /{tenant}/oauth2/v2.0/token with the client-credentials
// grant, for the service principals a topology lists. Issues opaque bearer tokens that expire.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "sim/handler.hpp"

namespace dm::sim {

struct Principal {
  std::string tenantId;
  std::string clientId;
  std::string secret;
};

class TokenHandler : public Handler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit TokenHandler(std::vector<Principal> principals,
                        std::chrono::seconds lifetime = std::chrono::seconds(3599), Clock clock = {});

  /// The principals of a topology's "principals" section: [{"tenantId", "clientId", "secret"}, ...].
  /// An absent section gives none; an entry without the three texts throws ConfigError naming its index.
  static std::vector<Principal> principalsFrom(const Document& topology);

  /// Answers the token endpoint with Azure AD's shapes: 200 {"token_type","expires_in","access_token"},
  /// or 400/401 {"error","error_description","error_codes"}. Other paths answer 404.
  azure::HttpResponse handle(const azure::HttpRequest& request) override;

  /// True when `authorization` is "Bearer <token>" for a token this endpoint issued that has not expired.
  bool acceptsBearer(const std::string& authorization) const;

  /// The client ID of the principal a valid "Bearer <token>" was issued to, or nullopt.
  std::optional<std::string> principalOf(const std::string& authorization) const;

  /// The tenant of the first principal this endpoint knows, or empty.
  std::string firstTenant() const {
    return principals_.empty() ? std::string() : principals_.front().tenantId;
  }

  /// Tokens issued so far.
  std::size_t issued() const;

  /// Principals this endpoint knows.
  std::size_t principalCount() const { return principals_.size(); }

 private:
  azure::HttpResponse answer(const azure::HttpRequest& request);

  std::vector<Principal> principals_;
  std::chrono::seconds lifetime_;
  Clock clock_;
  mutable std::mutex mutex_;
  struct Issued {
    std::chrono::system_clock::time_point expires;
    std::string clientId;
  };
  std::map<std::string, Issued> tokens_;
  std::size_t issued_ = 0;
};

}  // namespace dm::sim
