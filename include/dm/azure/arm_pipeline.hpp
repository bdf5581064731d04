#pragma once
// Resource Manager protocol over a transport: bearer token, api-version, error bodies, paging,
// long-running operations. Retries live in the transport chain below it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/credential.hpp"
#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

/// Waits; injected so tests assert delays without sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
DM_API Sleeper realSleeper();
/// Reads the time; injected with the Sleeper so tests see the time the sleeps make.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class ArmPipeline;
class LroPacing;

/// A started long-running operation. result() polls until a terminal state and returns the final
/// resource body (null for a delete). Dropping it without result() leaves the operation to finish.
///
/// Polls follow a Retry-After above zero (never sooner). Without one, or with Retry-After: 0, they go
/// where operations of the same kind (method and resource type) seen earlier on the pipeline's endpoint in
/// this process ended: near that time, or first in the middle of a window still wide; a kind never seen
/// is polled at once after Retry-After: 0, else after 100 ms, then at doubling times. Each gap is at most
/// defaultPollInterval().
class DM_API LroOperation {
 public:
  LroOperation(std::shared_ptr<ArmPipeline> pipeline, std::string method, std::string resourceUrl,
               HttpResponse initial);
  /// Polls until a terminal state without reading the final resource: for callers that only need to
  /// know the change is applied. Throws AzureError with the operation's code and message when it
  /// Failed or was Canceled.
  void wait();
  /// wait(), then the final resource (read once, when the last reply does not hold it). Throws as wait().
  Document result();
  /// Whether the operation was seen to reach a terminal state.
  bool done() const { return settled_; }

 private:
  std::shared_ptr<ArmPipeline> pipeline_;
  std::string method_;
  std::string resourceUrl_;
  HttpResponse initial_;
  std::chrono::steady_clock::time_point accepted_;  // when the write's reply came
  bool settled_ = false;                            // a terminal state was seen
  bool readFinal_ = false;  // the final resource is still to be read from resourceUrl_
  Document final_;
};

/// Typed view of an LroOperation.
template <class T>
class Poller {
 public:
  Poller(LroOperation operation, std::function<T(const Document&)> convert)
      : operation_(std::move(operation)), convert_(std::move(convert)) {}
  void wait() { operation_.wait(); }
  T result() { return convert_(operation_.result()); }
  bool done() const { return operation_.done(); }

 private:
  LroOperation operation_;
  std::function<T(const Document&)> convert_;
};

class DM_API ArmPipeline : public std::enable_shared_from_this<ArmPipeline> {
 public:
  ArmPipeline(std::shared_ptr<TokenCredential> credential, std::string endpoint, std::string scope,
              std::shared_ptr<HttpTransport> transport, Sleeper sleeper = realSleeper());

  /// Opens a pipeline on the current ArmContext.
  static std::shared_ptr<ArmPipeline> open(std::shared_ptr<TokenCredential> credential);

  /// `path` is relative to the endpoint ("/subscriptions/..."); the api-version is appended.
  /// Non-2xx replies throw AzureError parsed from the ARM error body.
  Document get(const std::string& path, const std::string& apiVersion);
  /// The items ("value") of every page of a list, following nextLink to the end. Throws AzureError when a
  /// page is refused or the next links go round in a circle.
  std::vector<Document> list(const std::string& path, const std::string& apiVersion);
  /// `ifMatch`: the etag the body was read with; the write is then refused (AzureError, status 412,
  /// "PreconditionFailed") when the resource changed since.
  /// A write refused because another operation runs on the resource or one it depends on (409
  /// AnotherOperationInProgress, 429 RetryableErrorDueToAnotherOperation) is sent again once the server's
  /// Retry-After has passed, for up to maxOperationWait(); then the refusal is thrown as AzureError.
  LroOperation put(const std::string& path, const std::string& apiVersion, const Document& body,
                   const std::optional<std::string>& ifMatch = std::nullopt);
  LroOperation del(const std::string& path, const std::string& apiVersion);
  Document post(const std::string& path, const std::string& apiVersion, const Document& body);

  /// One authenticated request to an absolute URL (used for polling and nextLink). The token is only ever
  /// sent to the Resource Manager host, over the endpoint's scheme: any other origin throws AzureError
  /// ("UntrustedUrl").
  HttpResponse send(const std::string& method, const std::string& url, const std::string& body = {},
                    const HttpHeaders& headers = {});
  /// Throws AzureError when `response` is not 2xx: code and message from the ARM error body, or
  /// "HttpStatus<N>" when the body has none.
  static void raiseForStatus(const HttpResponse& response);

  const std::string& endpoint() const { return endpoint_; }
  Sleeper& sleeper() { return sleeper_; }
  /// The time as the pipeline reads it (the steady clock unless setClock() replaced it).
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  /// What the pipeline has learnt of how long each kind of operation takes. Pipelines opened with open()
  /// on one endpoint share it, so the clients of one run learn together.
  LroPacing& pacing() { return *pacing_; }
  /// The longest wait between two polls when a reply gives no Retry-After (default 30 s).
  std::chrono::milliseconds defaultPollInterval() const { return defaultPollInterval_; }
  void setDefaultPollInterval(std::chrono::milliseconds interval) { defaultPollInterval_ = interval; }
  /// Longest time one long-running operation is waited for, summed over its polls (default 1 hour); past
  /// it, result() throws AzureError "OperationTimedOut" and the operation is left to the server, or
  /// "OperationStateUnknown" when the last state read is none Azure documents (a failure in its own words).
  std::chrono::milliseconds maxOperationWait() const { return maxOperationWait_; }
  void setMaxOperationWait(std::chrono::milliseconds limit) { maxOperationWait_ = limit; }

 private:
  HttpResponse sendWrite(const std::string& method, const std::string& url, const std::string& body = {},
                         const HttpHeaders& headers = {});

  std::shared_ptr<TokenCredential> credential_;
  std::string endpoint_;
  std::string scope_;
  std::shared_ptr<HttpTransport> transport_;
  Sleeper sleeper_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::shared_ptr<LroPacing> pacing_;
  std::chrono::milliseconds defaultPollInterval_{30000};
  std::chrono::milliseconds maxOperationWait_{std::chrono::hours(1)};
};

}  // namespace dm::azure
