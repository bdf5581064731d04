// Resource Manager's REST protocol over the simulated cloud.
#include "sim/arm_handler.hpp"

#include <cstdio>

#include "dm/arm/res/case_insensitive.hpp"
#include "sim/arm_handler_extra.hpp"
#include "sim/etags.hpp"

namespace dm::sim {

using arm::res::ci_equal;
using azure::HttpRequest;
using azure::HttpResponse;

namespace {

// Query parameters by name, decoded; the first occurrence wins.
std::optional<std::string> queryParam(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (ci_equal(azure::urlDecode(pair.substr(0, equals)), name)) {
      return equals == std::string::npos ? std::string() : azure::urlDecode(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  for (auto& piece : splitId(path)) {
    if (!piece.empty()) out.push_back(azure::urlDecode(piece));
  }
  return out;
}

bool isNetworkList(const std::vector<std::string>& s, std::size_t providersAt) {
  return s.size() == providersAt + 3 && ci_equal(s[providersAt], "providers");
}

}  // namespace

HttpResponse ArmHandler::challenge(const azure::UrlParts& url, const ArmHandlerOptions& options,
                                   const std::string& code, const std::string& message,
                                   const std::string& description) {
  // The authority that issues tokens for the subscription asked about, as Azure names it in its challenge.
  std::string tenant = options.tenantId.empty() ? "common" : options.tenantId;
  const auto s = segments(url.path);
  if (s.size() >= 2 && ci_equal(s[0], "subscriptions")) {
    cloud_->withState([&](const CloudState& state) {
      for (const auto& entry : state.subscriptions) {
        const Document& id = dm::get(entry, "subscriptionId");
        const Document& owner = dm::get(entry, "tenantId");
        if (id.is_string() && owner.is_string() && ci_equal(id.get<std::string>(), s[1])) {
          tenant = owner.get<std::string>();
        }
      }
    });
  }
  const std::string authority = options.authorityHost.empty()
                                    ? (url.scheme.empty() ? "https" : url.scheme) + "://" + url.host
                                    : options.authorityHost;
  HttpResponse response = armError(401, code, message);
  response.setHeader("WWW-Authenticate", "Bearer authorization_uri=\"" + authority + "/" + tenant +
                                             "\", error=\"invalid_token\", error_description=\"" +
                                             description + "\"");
  return response;
}

ArmHandler::ArmHandler(std::shared_ptr<SimCloud> cloud, ArmHandlerOptions options)
    : cloud_(std::move(cloud)), options_(std::move(options)) {
  installArmExtraRoutes(*this);
}

void ArmHandler::addRoute(Route route) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.push_back(std::move(route));
}

void ArmHandler::setOptions(ArmHandlerOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = std::move(options);
}

std::vector<ArmHandler::Served> ArmHandler::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_;
}

void ArmHandler::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  served_.clear();
}

HttpResponse ArmHandler::handle(const HttpRequest& request) {
  HttpResponse response;
  try {
    response = route(request);
  } catch (const SimError& e) {
    response = e.toResponse();
  } catch (const std::exception& e) {
    response = armError(500, "InternalServerError", std::string("The simulator failed: ") + e.what());
  }
  stampAzureHeaders(request, response);
  std::lock_guard<std::mutex> lock(mutex_);
  served_.push_back({request.method, request.url, response.status});
  return response;
}

HttpResponse ArmHandler::route(const HttpRequest& request) {
  const azure::UrlParts url = azure::UrlParts::parse(request.url);
  const std::string base = (url.scheme.empty() ? "https" : url.scheme) + "://" + url.host;
  ArmHandlerOptions options;
  std::vector<Route> routes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options = options_;
    routes = routes_;
  }

  const std::string authorization = request.header("Authorization").value_or("");
  if (authorization.empty()) {
    return challenge(url, options, "AuthenticationFailed",
                     "Authentication failed. The 'Authorization' header is missing.",
                     "The authentication failed because of missing 'Authorization' header.");
  }
  const std::string token = authorization.size() > 7 && ci_equal(authorization.substr(0, 7), "Bearer ")
                                ? authorization.substr(7)
                                : std::string();
  if (token.empty() || (options.tokenCheck && !options.tokenCheck(token))) {
    return challenge(url, options, "InvalidAuthenticationToken", "The access token is invalid.",
                     "The access token is invalid.");
  }
  const auto apiVersion = queryParam(url.query, "api-version");
  if (!apiVersion || apiVersion->empty()) {
    return armError(400, "MissingApiVersionParameter",
                    "The api-version query parameter (?api-version=) is required for all requests.");
  }
  for (const auto& extra : routes) {
    if (auto answer = extra(request)) return *answer;
  }

  const auto s = segments(url.path);
  const bool get = request.method == "GET";
  // Operation status: /subscriptions/{s}/providers/Microsoft.Network/locations/{l}/operations[Results]/{id}
  if (get && s.size() == 8 && ci_equal(s[0], "subscriptions") && ci_equal(s[2], "providers") &&
      ci_equal(s[4], "locations")) {
    if (ci_equal(s[6], "operations")) return operationStatus(s[7], false);
    if (ci_equal(s[6], "operationResults")) return operationStatus(s[7], true);
  }
  // Lists: per subscription, per resource group, and the children of a VNet.
  if (get && s.size() >= 2 && ci_equal(s[0], "subscriptions")) {
    if (isNetworkList(s, 2)) {
      return listPage(cloud_->list("/subscriptions/" + s[1], s[3] + "/" + s[4]), request, base);
    }
    if (s.size() >= 4 && ci_equal(s[2], "resourceGroups") && isNetworkList(s, 4)) {
      return listPage(cloud_->list("/subscriptions/" + s[1] + "/resourceGroups/" + s[3], s[5] + "/" + s[6]),
                      request, base);
    }
    if (s.size() == 9) {
      const std::string parent = azure::urlDecode(url.path.substr(0, url.path.rfind('/')));
      return listPage(cloud_->list(parent, s[5] + "/" + s[6] + "/" + s[8]), request, base);
    }
  }
  const std::string id = azure::urlDecode(url.path);
  const auto ref = ResourceRef::parse(id);
  if (!ref || ref->name.empty()) {
    return armError(404, "NotFound",
                    "No HTTP resource was found that matches the request URI '" + request.url + "'.");
  }
  if (get) {
    Document body = cloud_->get(id);
    showRunning(body);
    return jsonResponse(200, body);
  }
  if (request.method == "PUT" || request.method == "DELETE") return write(request, id, base, *apiVersion);
  return armError(405, "MethodNotAllowed", "The method '" + request.method + "' is not allowed here.");
}

HttpResponse ArmHandler::listPage(std::vector<Document> items, const HttpRequest& request,
                                  const std::string& base) {
  std::size_t pageSize;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pageSize = options_.pageSize == 0 ? items.size() + 1 : options_.pageSize;
  }
  const azure::UrlParts url = azure::UrlParts::parse(request.url);
  std::size_t start = 0;
  if (auto skip = queryParam(url.query, "$skiptoken")) {
    try {
      start = std::stoul(*skip);
    } catch (const std::exception&) {
      return armError(400, "InvalidSkipToken", "The skip token '" + *skip + "' is not valid.");
    }
  }
  Document page = {{"value", Document::array()}};
  for (std::size_t i = start; i < items.size() && i < start + pageSize; ++i) {
    showRunning(items[i]);
    page["value"].push_back(std::move(items[i]));
  }
  if (start + pageSize < items.size()) {
    page["nextLink"] = base + url.path +
                       "?api-version=" + azure::urlEncode(queryParam(url.query, "api-version").value_or("")) +
                       "&$skiptoken=" + std::to_string(start + pageSize);
  }
  return jsonResponse(200, page);
}

HttpResponse ArmHandler::write(const HttpRequest& request, const std::string& id, const std::string& base,
                               const std::string& apiVersion) {
  const auto ref = ResourceRef::parse(id);
  const auto current = [&]() -> std::optional<Document> {
    try {
      return cloud_->get(id);
    } catch (const SimError&) {
      return std::nullopt;
    }
  };
  Document requestBody;
  if (request.method == "PUT") {
    requestBody = Document::parse(request.body, nullptr, false);
    if (requestBody.is_discarded() || !requestBody.is_object()) {
      return armError(400, "InvalidRequestContent",
                      "The request content was invalid and could not be deserialized.");
    }
  }
  // The operation's status lives in the region of the resource (a child's: its parent's).
  std::string region;
  try {
    region = cloud_->get(ref->topId()).value("location", "");
  } catch (const SimError&) {
    // not there yet: a new resource names its region in the request
  }
  const std::optional<std::string> ifMatch = request.header("If-Match");
  // An injected end other than Succeeded: the write is accepted as Azure accepts it, and never applied.
  Document outcome = nullptr;
  if (auto injected = request.header(OPERATION_OUTCOME_HEADER)) {
    outcome = Document::parse(*injected, nullptr, false);
    if (!outcome.is_object()) outcome = nullptr;
  }
  std::lock_guard<std::mutex> writing(writeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto refusal = busyRefusal(*ref, id)) return *refusal;
  }
  int status;
  Document body;
  if (request.method == "PUT") {
    if (outcome.is_null()) {
      bool created = false;
      body = cloud_->put(id, requestBody, &created, ifMatch);
      status = created ? 201 : 200;
    } else {
      const auto existing = current();
      checkIfMatch(existing ? &*existing : nullptr, ifMatch, id);
      body = existing ? *existing : requestBody;
      body["id"] = id;
      status = existing ? 200 : 201;
    }
    if (!body["properties"].is_object()) body["properties"] = Document::object();
    body["properties"]["provisioningState"] = "Updating";
    if (region.empty()) region = body.value("location", "");
  } else {
    if (outcome.is_null()) {
      if (!cloud_->remove(id, ifMatch)) return jsonResponse(204, nullptr);
    } else {
      const auto existing = current();
      checkIfMatch(existing ? &*existing : nullptr, ifMatch, id);
      if (!existing) return jsonResponse(204, nullptr);
    }
    status = 202;
  }
  const std::string location = region.empty() ? "global" : region;
  const std::string operations = base + "/subscriptions/" + ref->subscription +
                                 "/providers/Microsoft.Network/locations/" + toLower(location);
  std::lock_guard<std::mutex> lock(mutex_);
  char operation[40];
  std::snprintf(operation, sizeof operation, "a0000000-0000-0000-0000-%012lu", ++next_);
  const std::string query = "?api-version=" + azure::urlEncode(apiVersion);
  const std::string statusUrl = operations + "/operations/" + operation + query;
  operations_.start(operation, request.method, *ref, body.is_object() ? body.value("id", id) : id, statusUrl,
                    std::chrono::steady_clock::now(), std::move(outcome));
  HttpResponse response = jsonResponse(status, body);
  response.setHeader("Azure-AsyncOperation", statusUrl);
  if (status == 202) response.setHeader("Location", operations + "/operationResults/" + operation + query);
  response.setHeader("Retry-After", std::to_string(options_.retryAfterSeconds));
  return response;
}

void ArmHandler::showRunning(Document& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!operations_.anyRunning(pace(), now)) return;
  const auto mark = [&](Document& resource) {
    const Document& id = dm::get(resource, "id");
    if (id.is_string() && resource["properties"].is_object() &&
        operations_.updating(id.get<std::string>(), pace(), now)) {
      resource["properties"]["provisioningState"] = "Updating";
    }
  };
  mark(body);
  for (const char* children : {"subnets", "virtualNetworkPeerings"}) {
    const Document& list = dm::get(dm::get(body, "properties"), children);
    if (!list.is_array()) continue;
    for (auto& child : body["properties"][children]) mark(child);
  }
}

std::optional<HttpResponse> ArmHandler::busyRefusal(const ResourceRef& ref, const std::string& id) {
  const auto blocker = operations_.blocking(ref, id, pace(), std::chrono::steady_clock::now());
  if (!blocker) return std::nullopt;
  const std::string message =
      "Another operation on this or dependent resource is in progress. To retrieve status of the operation "
      "use "
      "uri: " +
      blocker->operation->statusUrl + ".";
  // The resource itself is busy: a conflict. A resource it depends on is busy (a sibling subnet, the VNet):
  // retryable, as the network provider reports a write serialized behind another.
  HttpResponse refusal = blocker->sameResource
                             ? armError(409, "AnotherOperationInProgress", message)
                             : armError(429, "RetryableErrorDueToAnotherOperation", message);
  refusal.setHeader("Retry-After", std::to_string(options_.retryAfterSeconds));
  return refusal;
}

HttpResponse ArmHandler::operationStatus(const std::string& id, bool location) {
  std::lock_guard<std::mutex> lock(mutex_);
  SimOperation* operation = operations_.find(id);
  if (!operation) return armError(404, "OperationNotFound", "Operation " + id + " was not found.");
  const bool done = OperationBook::ended(*operation, pace(), std::chrono::steady_clock::now());
  ++operation->polls;
  HttpResponse response;
  if (done && operation->outcome.is_object()) {
    // Azure-AsyncOperation answers 200 with the end and the ARM error; Location answers the error itself.
    const Document error = {{"code", operation->outcome.value("code", "")},
                            {"message", operation->outcome.value("message", "")}};
    response = location ? jsonResponse(400, Document{{"error", error}})
                        : jsonResponse(200, Document{{"status", operation->outcome.value("status", "Failed")},
                                                     {"error", error}});
  } else if (done) {
    response = location ? jsonResponse(204, nullptr) : jsonResponse(200, Document{{"status", "Succeeded"}});
  } else {
    response = location ? jsonResponse(202, nullptr) : jsonResponse(200, Document{{"status", "InProgress"}});
    response.setHeader("Retry-After", std::to_string(options_.retryAfterSeconds));
  }
  return response;
}

}  // namespace dm::sim
