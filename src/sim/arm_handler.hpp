#pragma once
// Resource Manager's REST interface over the simulated cloud: GET, PUT and DELETE of VNets, subnets,
// route tables and peerings, lists per resource group and per subscription with nextLink paging, and
// long-running writes answered 200/201/202 with Azure-AsyncOperation and an operation-status endpoint.
// Writes honour If-Match (412 PreconditionFailed when the etag moved on).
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
  struct Operation {
    std::chrono::steady_clock::time_point started;
    int polls = 0;
    Document outcome;  // null: Succeeded; else {"status", "code", "message"} (OPERATION_OUTCOME_HEADER)
  };

  azure::HttpResponse route(const azure::HttpRequest& request);
  azure::HttpResponse write(const azure::HttpRequest& request, const std::string& path,
                            const std::string& base, const std::string& apiVersion);
  azure::HttpResponse listPage(std::vector<Document> items, const azure::HttpRequest& request,
                               const std::string& base);
  azure::HttpResponse operationStatus(const std::string& id, bool location);
  std::string startOperation(Document outcome);

  std::shared_ptr<SimCloud> cloud_;
  mutable std::mutex mutex_;
  ArmHandlerOptions options_;
  std::vector<Route> routes_;
  std::vector<Served> served_;
  std::map<std::string, Operation> operations_;
  unsigned long next_ = 0;
};

}  // namespace dm::sim
