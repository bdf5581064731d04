#pragma once
// A transport decorator that tags each request with a fresh x-ms-client-request-id and logs it at debug.
#include <functional>
#include <memory>
#include <string>

#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure::rest {

/// A random (version 4) UUID in lower-case text form.
DM_API std::string newRequestId();

/// Sets x-ms-client-request-id (unless the caller set one) and logs one debug line per request on logger
/// "dm.azure": method, path without query, status, and the client and server request ids. Headers and
/// bodies are never logged, so tokens and secrets cannot leak. TransportError is logged and rethrown.
class DM_API RequestIdTransport : public HttpTransport {
 public:
  explicit RequestIdTransport(std::shared_ptr<HttpTransport> inner,
                              std::function<std::string()> makeId = newRequestId);
  HttpResponse send(const HttpRequest& request) override;

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::function<std::string()> makeId_;
};

}  // namespace dm::azure::rest
