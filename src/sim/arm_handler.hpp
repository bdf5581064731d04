#pragma once
// Resource Manager's REST interface over the simulated cloud: GET, PUT and DELETE of VNets, subnets,
// route tables and peerings, lists per resource group and per subscription with nextLink paging, and
// long-running writes answered 200/201/202 with Azure-AsyncOperation and an operation-status endpoint.
// Writes honour If-Match (412 PreconditionFailed when the etag moved on).
// While a write's operation runs, its resource reads "Updating" and conflicting writes are refused (see
// sim/operations.hpp).
// Independent of how it is served: in-process (InProcessTransport) or over HTTPS (dm-armsim).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/cloud.hpp"
#include "sim/handler.hpp"
#include "sim/operations.hpp"

namespace dm::sim {

struct ArmHandlerOptions {
  /// Items per list page; later pages are reached by nextLink.
  std::size_t pageSize = 100;
  /// Status polls answered "InProgress" before an operation reports "Succeeded".
  int operationPolls = 0;
  /// Time an operation takes at least, counted from the write.
  std::chrono::milliseconds operationDelay{0};
  /// Retry-After (seconds) sent with long-running replies and with "InProgress".
  int retryAfterSeconds = 0;
  /// Accepts or refuses a bearer token; empty: any non-empty token is accepted.
  std::function<bool(const std::string& token)> tokenCheck;
  /// The authority named in a 401's WWW-Authenticate challenge ("https://login.microsoftonline.com");
  /// empty: the host the request came to (dm-armsim serves tokens itself).
  std::string authorityHost;
  /// The tenant named there when the subscription's entry in the topology has no "tenantId"; empty: "common".
  std::string tenantId;
};

class ArmHandler : public Handler {
 public:
  explicit ArmHandler(std::shared_ptr<SimCloud> cloud, ArmHandlerOptions options = {});

  /// Answers one request; never throws (failures become ARM error replies).
  azure::HttpResponse handle(const azure::HttpRequest& request) override;

  /// A further route (locks, Resource Graph, ...): answers a request that passed the api-version and
  /// token checks, or returns nullopt to let the next route try. Routes added first are tried first.
  using Route = std::function<std::optional<azure::HttpResponse>(const azure::HttpRequest&)>;
  void addRoute(Route route);

  struct Served {
    std::string method;
    std::string url;
    int status;
  };
  /// Every request answered so far, in order.
  std::vector<Served> requests() const;
  void clearRequests();

  SimCloud& cloud() { return *cloud_; }
  /// Options may be changed between requests (tests, dm-armsim flags).
  void setOptions(ArmHandlerOptions options);

 private:
  azure::HttpResponse route(const azure::HttpRequest& request);
  /// A 401 with the WWW-Authenticate challenge naming the authority that issues tokens.
  azure::HttpResponse challenge(const azure::UrlParts& url, const ArmHandlerOptions& options,
                                const std::string& code, const std::string& message,
                                const std::string& description);
  azure::HttpResponse write(const azure::HttpRequest& request, const std::string& path,
                            const std::string& base, const std::string& apiVersion);
  azure::HttpResponse listPage(std::vector<Document> items, const azure::HttpRequest& request,
                               const std::string& base);
  azure::HttpResponse operationStatus(const std::string& id, bool location);
  /// The refusal of a write of `ref` while an operation it must wait for runs, or nullopt. Under mutex_.
  std::optional<azure::HttpResponse> busyRefusal(const ResourceRef& ref, const std::string& id);
  /// Marks the resources in `body` (itself, and the subnets and peerings inside a VNet) whose PUT still runs
  /// as "Updating", as a GET during the operation shows them.
  void showRunning(Document& body);
  OperationPace pace() const { return {options_.operationPolls, options_.operationDelay}; }

  std::shared_ptr<SimCloud> cloud_;
  mutable std::mutex mutex_;
  ArmHandlerOptions options_;
  std::vector<Route> routes_;
  std::vector<Served> served_;
  OperationBook operations_;
  // Held from a write's check for running operations until its own operation is recorded, so two writes
  // never both pass the check.
  std::mutex writeMutex_;
  unsigned long next_ = 0;
};

}  // namespace dm::sim
