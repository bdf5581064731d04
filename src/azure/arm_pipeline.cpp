// Resource Manager protocol: token, api-version, error bodies, nextLink paging and long-running operations
// (Azure-AsyncOperation or Location polling, Retry-After, final GET after a PUT).
#include "dm/azure/arm_pipeline.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "azure/lro_pacing.hpp"
#include "azure/rest/retry_policy.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "dm/logconf.hpp"

namespace dm::azure {
namespace {

Document parseBody(const std::string& body) {
  if (body.empty()) return nullptr;
  Document parsed = Document::parse(body, nullptr, false);
  return parsed.is_discarded() ? Document(nullptr) : parsed;
}

bool isSuccess(int status) { return status >= 200 && status < 300; }

// A 2xx reply that should carry a resource, a page or a query result but holds no JSON object (a proxy's
// page, a body cut short) is an error: read as empty, it would pass for "nothing there".
Document objectBody(const HttpResponse& response, const std::string& what) {
  Document body = Document::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    std::string requestId;
    if (auto id = response.header("x-ms-request-id")) requestId = *id;
    throw AzureError(
        response.status, "InvalidResponse",
        "the reply to " + what + " is not a JSON object (" + std::to_string(response.body.size()) + " bytes)",
        requestId);
  }
  return body;
}

std::string textOr(const Document& doc, std::string_view key, const std::string& fallback) {
  const Document& value = get(doc, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

std::string requestIdOf(const HttpResponse& response) {
  if (auto id = response.header("x-ms-request-id")) return *id;
  return response.header("x-ms-correlation-request-id").value_or("");
}

std::string appendApiVersion(const std::string& url, const std::string& apiVersion) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "api-version=" + urlEncode(apiVersion);
}

// The wait the reply asks for, read as a throttled reply's is; none asked (or junk) falls back.
std::chrono::milliseconds pollDelay(const HttpResponse& response, std::chrono::milliseconds fallback) {
  return rest::retryAfter(response, std::chrono::system_clock::now()).value_or(fallback);
}

// A busy refusal may come with Retry-After: 0 every time. The first retry follows it; later ones wait at
// least 10 ms, growing with the time waited so far (a quarter of it, at most 1 s), so the write is never
// sent in a tight loop and not kept waiting much past the end of the operation in the way. Polls of an
// operation with a short Retry-After above zero are spaced so too.
std::chrono::milliseconds repollFloor(std::chrono::milliseconds waited) {
  return std::clamp(waited / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// The kind of an operation, whose earlier durations predict its own: the method and the resource type (the
// path segment before the name), on one endpoint.
std::string operationKind(const std::string& endpoint, const std::string& method, const std::string& url) {
  std::string path = UrlParts::parse(url).path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto nameStart = path.rfind('/');
  std::string type;
  if (nameStart != std::string::npos && nameStart > 0) {
    const auto typeStart = path.rfind('/', nameStart - 1);
    type = path.substr(typeStart == std::string::npos ? 0 : typeStart + 1, nameStart - typeStart - 1);
  }
  return toLower(endpoint) + " " + method + " " + toLower(type);
}

// One pacing per endpoint for the pipelines of the process: a run opens a client per VNet and per remote
// subscription, and what one learnt serves the next.
std::shared_ptr<LroPacing> sharedPacing(const std::string& endpoint) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<LroPacing>> pacings;
  std::lock_guard<std::mutex> lock(mutex);
  auto& pacing = pacings[toLower(endpoint)];
  if (!pacing) pacing = std::make_shared<LroPacing>();
  return pacing;
}

// Lower-case scheme and host (with port) of an absolute URL: a link to the same host without TLS is
// another origin, since the token would cross the wire in clear text.
std::string originOf(const std::string& url) {
  const UrlParts parts = UrlParts::parse(url);
  return toLower(parts.scheme) + "://" + toLower(parts.host);
}

AzureError operationFailed(const HttpResponse& response, const Document& status, const std::string& state) {
  const Document& error = get(status, "error");
  return AzureError(response.status, textOr(error, "code", state),
                    textOr(error, "message", "The operation ended with status " + state + "."),
                    requestIdOf(response));
}

// Services differ in the case of their states; a state read with the wrong case must not poll forever.
bool isState(const std::string& state, std::string_view wanted) { return toLower(state) == toLower(wanted); }

bool isTerminal(const std::string& state) {
  return isState(state, "Succeeded") || isState(state, "Failed") || isState(state, "Canceled");
}

// The states Azure documents for an operation or a resource still at work. Any other is polled like them
// (services may add states), but at the deadline it is reported as a failure in its own words.
bool isKnownRunning(const std::string& state) {
  for (const char* running : {"InProgress", "Accepted", "Running", "Creating", "Updating", "Deleting",
                              "Provisioning", "NotStarted"}) {
    if (isState(state, running)) return true;
  }
  return false;
}

// The network provider refuses a write while another operation runs on the resource (409
// AnotherOperationInProgress) or on one it depends on, such as a sibling subnet (429
// RetryableErrorDueToAnotherOperation). Nothing was written: the same request succeeds once that operation
// ends.
}  // namespace

Sleeper realSleeper() {
  return [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

ArmPipeline::ArmPipeline(std::shared_ptr<TokenCredential> credential, std::string endpoint, std::string scope,
                         std::shared_ptr<HttpTransport> transport, Sleeper sleeper)
    : credential_(std::move(credential)),
      endpoint_(std::move(endpoint)),
      scope_(std::move(scope)),
      transport_(std::move(transport)),
      sleeper_(std::move(sleeper)),
      pacing_(std::make_shared<LroPacing>()) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

std::shared_ptr<ArmPipeline> ArmPipeline::open(std::shared_ptr<TokenCredential> credential) {
  ArmContext& context = ArmContext::current();
  const ArmEnvironment environment = context.environment();
  auto pipeline = std::make_shared<ArmPipeline>(std::move(credential), environment.resourceManager,
                                                environment.scope(), context.transport());
  pipeline->pacing_ = sharedPacing(pipeline->endpoint_);
  return pipeline;
}

HttpResponse ArmPipeline::send(const std::string& method, const std::string& url, const std::string& body,
                               const HttpHeaders& headers) {
  if (toLower(UrlParts::parse(endpoint_).scheme) != "https") {
    throw ConfigError("the Resource Manager endpoint '" + endpoint_ +
                      "' does not use https; a bearer token is never sent in clear text");
  }
  if (originOf(url) != originOf(endpoint_)) {
    // A poll or next link elsewhere would hand our bearer token to a stranger.
    throw AzureError(0, "UntrustedUrl", "refusing to send credentials to '" + originOf(url) + "'");
  }
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.setHeader("Authorization", "Bearer " + credential_->getToken(scope_).token);
  request.setHeader("Accept", "application/json");
  for (const auto& [name, value] : headers) request.setHeader(name, value);
  if (method == "PUT" || method == "POST" || method == "PATCH") {
    request.setHeader("Content-Type", "application/json");
    request.body = body;
  }
  return transport_->send(request);
}

void ArmPipeline::raiseForStatus(const HttpResponse& response) {
  if (isSuccess(response.status)) return;
  const Document body = parseBody(response.body);
  // ARM wraps the error in "error"; a few services answer with code and message at the top.
  const Document& error = dm::get(body, "error").is_object() ? dm::get(body, "error") : body;
  const std::string fallbackCode = "HttpStatus" + std::to_string(response.status);
  std::string message = textOr(error, "message", "");
  if (message.empty())
    message = "The request failed with HTTP status " + std::to_string(response.status) + ".";
  throw AzureError(response.status, textOr(error, "code", fallbackCode), message, requestIdOf(response));
}

Document ArmPipeline::get(const std::string& path, const std::string& apiVersion) {
  HttpResponse response = send("GET", appendApiVersion(endpoint_ + path, apiVersion));
  raiseForStatus(response);
  return objectBody(response, "GET " + path);
}

std::vector<Document> ArmPipeline::list(const std::string& path, const std::string& apiVersion) {
  std::vector<Document> items;
  std::set<std::string> seen;
  std::string url = appendApiVersion(endpoint_ + path, apiVersion);
  while (!url.empty()) {
    if (!seen.insert(url).second) {
      throw AzureError(0, "InvalidNextLink", "the list of " + path + " links back to a page already read");
    }
    HttpResponse response = send("GET", url);
    raiseForStatus(response);
    const Document page = objectBody(response, "a page of " + path);
    const Document& value = dm::get(page, "value");
    if (value.is_array()) {
      for (const auto& item : value) items.push_back(item);
    } else if (!value.is_null()) {
      throw AzureError(response.status, "InvalidResponse", "a page of " + path + " holds no list of items",
                       requestIdOf(response));
    }
    url = textOr(page, "nextLink", "");
  }
  return items;
}

HttpResponse ArmPipeline::sendWrite(const std::string& method, const std::string& url,
                                    const std::string& body, const HttpHeaders& headers) {
  // The time refused so far: the waits here, and those the transport spent retrying below them.
  std::chrono::milliseconds waited{0};
  const auto started = clock_();
  for (;;) {
    HttpResponse response = send(method, url, body, headers);
    if (!rest::isBusyRefusal(response)) return response;
    waited = std::max(waited, std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started));
    if (waited >= maxOperationWait_) return response;  // refused for too long: the caller reports it
    auto delay = pollDelay(response, defaultPollInterval_);
    if (waited.count() > 0) delay = std::max(delay, repollFloor(waited));
    delay = std::min(delay, maxOperationWait_ - waited);
    logconf::getLogger(logconf::AZURE_LOGGER)
        ->debug("{} {} waits {} ms for another operation on the resource to end", method,
                UrlParts::parse(url).path, delay.count());
    waited += delay;
    sleeper_(delay);
  }
}

LroOperation ArmPipeline::put(const std::string& path, const std::string& apiVersion, const Document& body,
                              const std::optional<std::string>& ifMatch) {
  const std::string url = appendApiVersion(endpoint_ + path, apiVersion);
  HttpHeaders headers;
  if (ifMatch) headers.emplace_back("If-Match", *ifMatch);
  HttpResponse response = sendWrite("PUT", url, body.dump(), headers);
  raiseForStatus(response);
  return LroOperation(shared_from_this(), "PUT", url, std::move(response));
}

LroOperation ArmPipeline::del(const std::string& path, const std::string& apiVersion) {
  const std::string url = appendApiVersion(endpoint_ + path, apiVersion);
  HttpResponse response = sendWrite("DELETE", url);
  raiseForStatus(response);
  return LroOperation(shared_from_this(), "DELETE", url, std::move(response));
}

Document ArmPipeline::post(const std::string& path, const std::string& apiVersion, const Document& body) {
  HttpResponse response = send("POST", appendApiVersion(endpoint_ + path, apiVersion), body.dump());
  raiseForStatus(response);
  return objectBody(response, "POST " + path);
}

LroOperation::LroOperation(std::shared_ptr<ArmPipeline> pipeline, std::string method, std::string resourceUrl,
                           HttpResponse initial)
    : pipeline_(std::move(pipeline)),
      method_(std::move(method)),
      resourceUrl_(std::move(resourceUrl)),
      initial_(std::move(initial)),
      accepted_(pipeline_->now()) {}

void LroOperation::wait() {
  if (settled_) return;
  ArmPipeline& pipeline = *pipeline_;
  const bool isPut = method_ == "PUT";
  HttpResponse last = initial_;
  std::chrono::milliseconds waited{0};
  bool polled = false;
  std::string state;  // the last state read, when the operation reports one
  PollPlan plan(pipeline.pacing(), operationKind(pipeline.endpoint(), method_, resourceUrl_),
                pipeline.defaultPollInterval());
  // Time since the write was accepted; never less than the sleeps, which an injected sleeper only counts.
  const auto elapsed = [&] {
    return std::max(waited,
                    std::chrono::duration_cast<std::chrono::milliseconds>(pipeline.now() - accepted_));
  };
  std::chrono::milliseconds sentAt{0};  // when the last poll was sent
  const auto pause = [&] {
    const auto limit = pipeline.maxOperationWait();
    if (waited >= limit) {
      const std::string what = method_ + " " + UrlParts::parse(resourceUrl_).path;
      const std::string seconds = std::to_string(limit.count() / 1000) + " s";
      if (!state.empty() && !isKnownRunning(state)) {
        throw AzureError(0, "OperationStateUnknown",
                         what + " still reports the state '" + shortened(state) +
                             "', which Azure does not document, after " + seconds +
                             "; it is treated as failed (it may still change on the server)");
      }
      throw AzureError(0, "OperationTimedOut",
                       what + " did not finish within " + seconds + "; it may still complete on the server");
    }
    const auto asked = rest::retryAfter(last, std::chrono::system_clock::now());
    std::chrono::milliseconds delay;
    if (asked && asked->count() > 0) {
      delay = polled ? std::max(*asked, repollFloor(waited)) : *asked;
    } else if (asked && !polled && !plan.kindKnown()) {
      delay = *asked;  // Retry-After: 0 and nothing better known: as the server says
    } else {
      const auto now = elapsed();
      delay = plan.nextPollAt(now) - now;
    }
    delay = std::min(delay, limit - waited);
    polled = true;
    waited += delay;
    pipeline.sleeper()(delay);
    sentAt = elapsed();
  };
  // What each poll found teaches the plan; an operation that failed says nothing of how long its kind takes.
  const auto saw = [&](bool ended, bool succeeded) {
    if (!ended) {
      plan.running(sentAt);
    } else if (succeeded) {
      plan.done(sentAt);
    }
  };

  const auto statusUrl = initial_.header("Azure-AsyncOperation");
  const auto location = initial_.status == 200 ? std::nullopt : initial_.header("Location");
  if (statusUrl) {
    Document status;
    do {
      pause();
      last = pipeline.send("GET", *statusUrl);
      ArmPipeline::raiseForStatus(last);  // the status could not be read: not the operation's verdict
      status = parseBody(last.body);
      state = textOr(status, "status", "InProgress");
      saw(isTerminal(state), isState(state, "Succeeded"));
    } while (!isTerminal(state));
    if (!isState(state, "Succeeded")) throw operationFailed(last, status, state);
    // The status body holds no resource: a PUT's final state is read from the resource itself.
    readFinal_ = isPut;
  } else if (location) {
    do {
      pause();
      last = pipeline.send("GET", *location);
      ArmPipeline::raiseForStatus(last);
      saw(last.status != 202, true);
    } while (last.status == 202);
    if (isPut) {
      Document body = parseBody(last.body);
      readFinal_ = !(body.is_object() && has(body, "id"));
      if (!readFinal_) final_ = std::move(body);
    }
  } else if (isPut && initial_.status == 202) {
    // Accepted without a way to follow it: the resource tells its state.
    readFinal_ = true;
  } else if (isPut) {
    // Done at once, unless the resource itself still says it is being provisioned.
    Document body = parseBody(initial_.body);
    state = textOr(get(body, "properties"), "provisioningState", "Succeeded");
    while (!isTerminal(state)) {
      pause();
      last = pipeline.send("GET", resourceUrl_);
      ArmPipeline::raiseForStatus(last);
      body = parseBody(last.body);
      state = textOr(get(body, "properties"), "provisioningState", "Succeeded");
      saw(isTerminal(state), isState(state, "Succeeded"));
    }
    if (!isState(state, "Succeeded")) throw operationFailed(last, Document::object(), state);
    final_ = std::move(body);
  }
  // Otherwise a DELETE answered 200, 202 or 204 without anything to follow: done, nothing to return.
  settled_ = true;
}

Document LroOperation::result() {
  wait();
  if (readFinal_) {
    HttpResponse response = pipeline_->send("GET", resourceUrl_);
    ArmPipeline::raiseForStatus(response);
    final_ = objectBody(response, "GET " + UrlParts::parse(resourceUrl_).path);
    readFinal_ = false;
  }
  return final_;
}

}  // namespace dm::azure
