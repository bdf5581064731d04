#pragma once
// A simulated endpoint: answers one HTTP request. The same handler is served in-process (tests) and
// over HTTPS by dm-armsim.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"

namespace dm::sim {

/// Set by the fault injector on a write whose long-running operation is to end Failed or Canceled:
/// {"status": "Failed"|"Canceled", "code": ..., "message": ...}. The ARM handler then accepts the write
/// without applying it and reports that end to the status polls.
inline constexpr const char* OPERATION_OUTCOME_HEADER = "x-dm-sim-operation-outcome";

/// A JSON reply; a null body sends neither body nor Content-Type (204, 202 without content).
azure::HttpResponse jsonResponse(int status, const Document& body);
/// Resource Manager's error reply: {"error": {"code": ..., "message": ...}}.
azure::HttpResponse armError(int status, const std::string& code, const std::string& message);

/// A new request ID in Azure's form (a random UUID).
std::string newRequestId();
/// Adds the headers every Azure reply carries: x-ms-request-id (a new one unless the reply has one),
/// x-ms-correlation-request-id (the client's when it sent one, else new), and the client's
/// x-ms-client-request-id when it asked for it back (x-ms-return-client-request-id: true).
void stampAzureHeaders(const azure::HttpRequest& request, azure::HttpResponse& response);

class Handler {
 public:
  virtual ~Handler() = default;
  /// `request.url` is absolute; handlers look only at its path and query.
  virtual azure::HttpResponse handle(const azure::HttpRequest& request) = 0;
};

/// A transport that hands each request to the handler registered for its host, without sockets.
/// Records every request (method and URL) for assertions.
class InProcessTransport : public azure::HttpTransport {
 public:
  /// `host` as it appears in URLs, e.g. "management.azure.com" or "127.0.0.1:8443".
  void route(const std::string& host, std::shared_ptr<Handler> handler);
  azure::HttpResponse send(const azure::HttpRequest& request) override;
  /// Records `request` and hands it to the handler routed for `host`, whatever host its URL names: a
  /// server standing in for that host passes its requests on here. Throws TransportError when none is.
  azure::HttpResponse sendAs(const std::string& host, const azure::HttpRequest& request);

  struct Sent {
    std::string method;
    std::string url;
  };
  std::vector<Sent> requests() const;
  void clearRequests();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> routes_;
  std::vector<Sent> requests_;
};

}  // namespace dm::sim
