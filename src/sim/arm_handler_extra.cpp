#include "sim/arm_handler_extra.hpp"
#include "sim/handler.hpp"

#include "dm/arm/res/case_insensitive.hpp"
#include "sim/resource_graph.hpp"

namespace dm::sim {

namespace {

using arm::res::ci_equal;

const std::string LOCKS = "/providers/microsoft.authorization/locks";
const std::string GRAPH = "/providers/microsoft.resourcegraph/resources";

std::string decodedPath(const std::string& url) {
  std::string path = azure::urlDecode(azure::UrlParts::parse(url).path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The scope must exist before locks can be listed on it or placed on it.
void requireScope(SimCloud& cloud, const std::string& scope) {
  const auto ref = ResourceRef::parse(scope);
  if (!ref) throw SimError(400, "InvalidResourceId", "'" + scope + "' is not a scope a lock can be placed on.");
  if (!ref->name.empty()) {
    cloud.get(scope);  // 404 when the resource is not there
  } else {
    cloud.withState([&](const CloudState& state) { state.requireScope(*ref); });
  }
}

azure::HttpResponse locks(SimCloud& cloud, const azure::HttpRequest& request, const std::string& scope,
                          const std::string& lockName) {
  requireScope(cloud, scope);
  if (lockName.empty()) {
    if (request.method != "GET") {
      throw SimError(405, "MethodNotAllowed", "The lock list supports GET only.");
    }
    Document value = Document::array();
    cloud.withState([&](const CloudState& state) {
      for (const auto& lock : state.locks.applying(scope)) value.push_back(lock.toJson());
    });
    return jsonResponse(200, {{"value", value}});
  }
  if (request.method == "GET") {
    return cloud.withState([&](const CloudState& state) {
      for (const auto& lock : state.locks.all()) {
        if (ci_equal(lock.scope, scope) && ci_equal(lock.name, lockName)) return jsonResponse(200, lock.toJson());
      }
      throw SimError(404, "LockNotFound", "The lock '" + lockName + "' could not be found.");
    });
  }
  if (request.method == "DELETE") {
    const bool removed = cloud.withState([&](CloudState& state) { return state.locks.remove(scope, lockName); });
    return jsonResponse(removed ? 200 : 204, nullptr);
  }
  if (request.method == "PUT") {
    Document body = Document::parse(request.body, nullptr, false);
    if (!body.is_object()) throw SimError(400, "InvalidRequestContent", "The lock body is not a JSON object.");
    body["id"] = scope + "/providers/Microsoft.Authorization/locks/" + lockName;
    SimLock lock;
    try {
      lock = SimLock::fromJson(body);
    } catch (const std::invalid_argument& error) {
      throw SimError(400, "InvalidLockLevel", error.what());
    }
    const bool created = cloud.withState([&](CloudState& state) {
      bool exists = false;
      for (const auto& existing : state.locks.all()) {
        exists = exists || (ci_equal(existing.scope, scope) && ci_equal(existing.name, lockName));
      }
      state.locks.put(lock);
      return !exists;
    });
    return jsonResponse(created ? 201 : 200, lock.toJson());
  }
  throw SimError(405, "MethodNotAllowed", "Locks support GET, PUT and DELETE.");
}

std::optional<azure::HttpResponse> route(SimCloud& cloud, const azure::HttpRequest& request) {
  const std::string path = decodedPath(request.url);
  const std::string lower = toLower(path);
  if (lower == GRAPH) {
    if (request.method != "POST") return jsonResponse(405, {{"error", {{"code", "MethodNotAllowed"}, {"message", "Use POST."}}}});
    std::vector<Document> gateways;
    cloud.withState([&](const CloudState& state) {
      for (const Document* gateway : state.ofType("Microsoft.Network/virtualNetworkGateways")) gateways.push_back(*gateway);
    });
    return answerResourceGraph(request.body, gateways);
  }
  const std::size_t at = lower.rfind(LOCKS);
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string rest = path.substr(at + LOCKS.size());
  if (!rest.empty() && (rest[0] != '/' || rest.find('/', 1) != std::string::npos)) return std::nullopt;
  try {
    return locks(cloud, request, path.substr(0, at), rest.empty() ? "" : rest.substr(1));
  } catch (const SimError& error) {
    return error.toResponse();
  }
}

}  // namespace

void installArmExtraRoutes(ArmHandler& handler) {
  SimCloud* cloud = &handler.cloud();
  handler.addRoute([cloud](const azure::HttpRequest& request) { return route(*cloud, request); });
}

}  // namespace dm::sim
