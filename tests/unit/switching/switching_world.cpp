// The cloud behind SwitchingTest: a small Resource Manager for route tables, VNets and subnets, reached
// through the in-process transport.
#include <algorithm>
#include <map>
#include <mutex>

#include "dm/azure/arm_context.hpp"
#include "dm/azure/credential.hpp"
#include "sim/handler.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {
namespace {

azure::HttpResponse reply(int status, const Document& body) {
  azure::HttpResponse response;
  response.status = status;
  response.body = body.dump();
  response.setHeader("Content-Type", "application/json");
  return response;
}

azure::HttpResponse armError(int status, const std::string& code, const std::string& message) {
  return reply(status, Document{{"error", {{"code", code}, {"message", message}}}});
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& piece : splitId(path)) out.push_back(azure::urlDecode(piece));
  return out;
}

class MiniArm : public sim::Handler {
 public:
  explicit MiniArm(const Document& resources) {
    for (const auto& body : resources) state_[toLower(body["id"].get<std::string>())] = body;
  }

  azure::HttpResponse handle(const azure::HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto url = azure::UrlParts::parse(request.url);
    const auto s = segments(url.path);
    if (request.method != "GET") changes_.push_back(request.method + " " + url.path);
    // /subscriptions/{s}/providers/Microsoft.Network/routeTables
    if (s.size() == 6 && request.method == "GET") {
      Document value = Document::array();
      for (const auto& [id, body] : state_) {
        if (body["type"] == "Microsoft.Network/" + s[5]) {
          value.push_back(s[5] == "routeTables" ? withBackReferences(body) : body);
        }
      }
      return reply(200, {{"value", value}});
    }
    if (s.size() < 9) return armError(400, "InvalidRequest", "unsupported path " + url.path);
    const std::string topId = toLower(std::string("/subscriptions/") + s[2] + "/resourceGroups/" + s[4] +
                                      "/providers/Microsoft.Network/" + s[7] + "/" + s[8]);
    auto top = state_.find(topId);
    if (s[7] == "routeTables" && s.size() == 9) {
      if (request.method == "PUT") {
        if (top == state_.end()) return armError(400, "InvalidRequest", "creation is not supported");
        Document body = Document::parse(request.body);
        body.erase("etag");
        if (body.contains("properties")) body["properties"].erase("subnets");
        body["id"] = top->second["id"];
        top->second = body;
        return reply(200, withBackReferences(body));
      }
      if (top == state_.end()) return notFound("routeTables", s[8], s[4]);
      return reply(200, withBackReferences(top->second));
    }
    if (s[7] != "virtualNetworks") return armError(400, "InvalidRequest", "unsupported path " + url.path);
    if (top == state_.end()) return notFound("virtualNetworks", s[8], s[4]);
    Document& vnet = top->second;
    if (s.size() == 9) return reply(200, vnet);
    Document& subnets = vnet["properties"]["subnets"];
    if (s.size() == 10) return reply(200, {{"value", subnets}});
    for (auto& subnet : subnets) {
      if (!ci(subnet["name"], s[10])) continue;
      if (request.method == "PUT") {
        Document body = Document::parse(request.body);
        const Document& ref = get(get(body, "properties"), "routeTable");
        if (ref.is_object() && !state_.count(toLower(ref["id"].get<std::string>()))) {
          return armError(400, "InvalidResourceReference",
                          "Resource " + ref["id"].get<std::string>() + " referenced by resource " +
                              subnet["id"].get<std::string>() + " was not found.");
        }
        body["id"] = subnet["id"];
        subnet = body;
      }
      return reply(200, subnet);
    }
    return notFound("virtualNetworks/subnets", s[10], s[4]);
  }

  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  void clearChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.clear();
  }

 private:
  static bool ci(const Document& a, const std::string& b) {
    return toLower(a.get<std::string>()) == toLower(b);
  }

  static azure::HttpResponse notFound(const std::string& type, const std::string& name,
                                      const std::string& rg) {
    return armError(404, "ResourceNotFound",
                    "The Resource 'Microsoft.Network/" + type + "/" + name + "' under resource group '" + rg +
                        "' was not found.");
  }

  Document withBackReferences(Document table) const {
    Document refs = Document::array();
    const std::string id = toLower(table["id"].get<std::string>());
    for (const auto& [key, body] : state_) {
      if (body["type"] != "Microsoft.Network/virtualNetworks") continue;
      for (const auto& subnet : body["properties"]["subnets"]) {
        const Document& ref = get(get(subnet, "properties"), "routeTable");
        if (ref.is_object() && toLower(ref["id"].get<std::string>()) == id)
          refs.push_back({{"id", subnet["id"]}});
      }
    }
    if (!refs.empty()) table["properties"]["subnets"] = refs;
    return table;
  }

  std::mutex mutex_;
  std::map<std::string, Document> state_;
  std::vector<std::string> changes_;
};

}  // namespace

struct SwitchingTest::World {
  std::shared_ptr<MiniArm> arm;
  std::unique_ptr<azure::NetworkManagementClient> client;
  ~World() { azure::ArmContext::current().setTransport(nullptr); }
};

void SwitchingTest::start(const Topology& topology) {
  world_.reset();
  auto world = std::make_shared<World>();
  world->arm = std::make_shared<MiniArm>(topology.resources());
  auto transport = std::make_shared<sim::InProcessTransport>();
  transport->route("management.azure.com", world->arm);
  azure::ArmContext::current().setTransport(transport);
  world->client = std::make_unique<azure::NetworkManagementClient>(
      std::make_shared<azure::StaticTokenCredential>("test-token"), SUB);
  world_ = world;
}

azure::NetworkManagementClient& SwitchingTest::client() { return *world_->client; }

Document SwitchingTest::snapshot() {
  Document out = Document::object();
  for (const auto& table : client().route_tables.list_all()) {
    Document body = table.toJson();
    // Back-references are a set: their order says nothing about the table.
    if (body["properties"].contains("subnets")) {
      auto& refs = body["properties"]["subnets"];
      std::sort(refs.begin(), refs.end(), [](const Document& a, const Document& b) {
        return toLower(a["id"].get<std::string>()) < toLower(b["id"].get<std::string>());
      });
    }
    out[table.id] = body;
  }
  for (const auto& vnet : client().virtual_networks.list_all()) out[vnet.id] = vnet.toJson();
  return out;
}

std::vector<std::string> SwitchingTest::changeRequests() { return world_->arm->changes(); }

void SwitchingTest::clearRequests() { world_->arm->clearChanges(); }

}  // namespace dm::testing
