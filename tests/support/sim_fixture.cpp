/*
 * Builds a simulated cloud from a topology and points the process-wide ArmContext at it for the
 * fixture's lifetime, either through the in-process transport or, on the HTTPS door, through the
 * production transport against local servers that route back into that same transport. Requests
 * reach a chain of handlers whose outermost link is front_: the ArmHandler at the bottom, wrapped
 * by a fault injector and by meddlers as faults() and meddle() are called, each wrap re-routing
 * the host to the new front. The destructor restores the saved environment. Free functions build
 * ARM-shaped JSON bodies for topologies.
 */
#include "support/sim_fixture.hpp"

#include "azure/rest/client_secret_credential.hpp"
#include "dm/azure/arm_context.hpp"

namespace dm::testing {

namespace {
constexpr const char* kToken = "sim-test-token";
constexpr const char* kHost = "management.azure.com";
constexpr const char* kAuthorityHost = "login.microsoftonline.com";
}  // namespace

SimFixture::SimFixture(const Document& topology, sim::ArmHandlerOptions options)
    : cloud_(std::make_shared<sim::SimCloud>()),
      transport_(std::make_shared<sim::InProcessTransport>()),
      credential_(std::make_shared<azure::StaticTokenCredential>(kToken)) {
  cloud_->load(topology);
  // A caller's own token check is kept; otherwise only the fixed token that credential_ hands out
  // is accepted.
  if (!options.tokenCheck) options.tokenCheck = [](const std::string& token) { return token == kToken; };
  handler_ = std::make_shared<sim::ArmHandler>(cloud_, std::move(options));
  // front_ starts as the bare handler; faults() and meddle() wrap whatever it is at the time they
  // are called.
  front_ = handler_;
  transport_->route(kHost, handler_);
  // Tokens cached by an earlier fixture would spare this one its token requests on one door only.
  azure::rest::ClientSecretCredential::clearCache();
  auto& context = azure::ArmContext::current();
  savedEnvironment_ = context.environment();
  // On the HTTPS door both the Resource Manager host and the authority host are served, so the
  // production credential's token requests are answered too.
  if (httpsDoorChosen()) {
    door_ = std::make_unique<HttpsDoor>(transport_, std::vector<std::string>{kHost, kAuthorityHost});
    azure::ArmEnvironment environment;
    environment.resourceManager = door_->urlOf(kHost);
    environment.authorityHost = door_->urlOf(kAuthorityHost);
    environment.caFile = door_->caFile();
    context.setEnvironment(environment);
    context.setTransport(nullptr);  // the production chain, built for that environment
  } else {
    context.setEnvironment(azure::ArmEnvironment::publicCloud());
    context.setTransport(transport_);
  }
}

// The transport is dropped before the environment is restored, and the door last, so no client
// still holds a connection to a server being shut down.
SimFixture::~SimFixture() {
  auto& context = azure::ArmContext::current();
  context.setTransport(nullptr);
  // Drops the production transport too, closing its connections before the servers stop.
  context.setEnvironment(savedEnvironment_);
  door_.reset();
}

sim::FaultSet& SimFixture::faults() {
  // The injector is created once and wraps the chain as it stands, so meddlers added before this
  // call sit inside it and those added after sit outside it.
  if (!faults_) {
    faults_ = std::make_shared<sim::FaultSet>();
    front_ = std::make_shared<sim::FaultInjector>(front_, faults_);
    transport_->route(kHost, front_);
  }
  return *faults_;
}

namespace {

// A handler that runs a change on the cloud just before passing a matching PUT on, so the caller's
// write meets state that moved after its read.
class Meddler : public sim::Handler {
 public:
  Meddler(std::shared_ptr<sim::Handler> inner, sim::SimCloud& cloud, std::string pathGlob, int times,
          std::function<void(sim::SimCloud&)> change)
      : inner_(std::move(inner)),
        cloud_(cloud),
        glob_(std::move(pathGlob)),
        left_(times),
        change_(std::move(change)) {}
  azure::HttpResponse handle(const azure::HttpRequest& request) override {
    // Only PUTs count against `times`; once left_ reaches 0 every request passes through
    // unchanged. The glob is matched against the path alone, without the query.
    if (request.method == "PUT" && left_ > 0 &&
        sim::globMatch(glob_, azure::UrlParts::parse(request.url).path)) {
      --left_;
      // The change runs before the inner handler sees the request, so the inner handler answers
      // against the altered cloud.
      change_(cloud_);
    }
    return inner_->handle(request);
  }

 private:
  std::shared_ptr<sim::Handler> inner_;
  sim::SimCloud& cloud_;
  std::string glob_;
  int left_;
  std::function<void(sim::SimCloud&)> change_;
};

}  // namespace

void SimFixture::meddle(const std::string& pathGlob, int times, std::function<void(sim::SimCloud&)> change) {
  // Each call adds another layer; several meddlers stack, the newest outermost, and each keeps its
  // own count.
  front_ = std::make_shared<Meddler>(front_, *cloud_, pathGlob, times, std::move(change));
  transport_->route(kHost, front_);
}

namespace {
// Removes every "etag" key at any depth: the key is erased from objects, then every member of
// objects and arrays is rewritten the same way.
Document withoutEtags(Document document) {
  if (document.is_object()) document.erase("etag");
  if (document.is_structured()) {
    for (auto& member : document) member = withoutEtags(std::move(member));
  }
  return document;
}
}  // namespace

Document SimFixture::snapshot() const { return withoutEtags(cloud_->topology()); }

azure::NetworkManagementClient SimFixture::client(const std::string& subscriptionId) const {
  return azure::NetworkManagementClient(credential_, subscriptionId);
}

std::vector<std::string> SimFixture::requests() const {
  std::vector<std::string> out;
  for (const auto& sent : transport_->requests()) {
    // The URL is parsed so that only the path is kept; "GET /subscriptions/s/...?api-version=1"
    // becomes "GET /subscriptions/s/...".
    out.push_back(sent.method + " " + azure::UrlParts::parse(sent.url).path);
  }
  return out;
}

std::vector<std::string> SimFixture::writes() const {
  std::vector<std::string> out;
  for (const auto& line : requests()) {
    // rfind with position 0 only tests for the prefix; the trailing space keeps a method that
    // merely starts with "PUT" out.
    if (line.rfind("PUT ", 0) == 0 || line.rfind("DELETE ", 0) == 0) out.push_back(line);
  }
  return out;
}

std::string vnetId(const std::string& subscription, const std::string& group, const std::string& name) {
  return "/subscriptions/" + subscription + "/resourceGroups/" + group +
         "/providers/Microsoft.Network/virtualNetworks/" + name;
}

std::string routeTableId(const std::string& subscription, const std::string& group, const std::string& name) {
  return "/subscriptions/" + subscription + "/resourceGroups/" + group +
         "/providers/Microsoft.Network/routeTables/" + name;
}

Document routeTableBody(const std::string& subscription, const std::string& group, const std::string& name,
                        const std::string& location, const Document& tags, std::optional<bool> disableBgp) {
  Document body = {{"name", name},
                   {"id", routeTableId(subscription, group, name)},
                   {"type", "Microsoft.Network/routeTables"},
                   {"location", location}};
  // An empty tags object is left out of the body altogether rather than written as {}.
  if (!tags.empty()) body["tags"] = tags;
  body["properties"] = {{"provisioningState", "Succeeded"}, {"routes", Document::array()}};
  if (disableBgp) body["properties"]["disableBgpRoutePropagation"] = *disableBgp;
  return body;
}

Document subnetBody(const std::string& name, const std::string& prefix, const std::string& routeTable) {
  Document body = {{"name", name},
                   {"properties", {{"provisioningState", "Succeeded"}, {"addressPrefix", prefix}}}};
  if (!routeTable.empty()) body["properties"]["routeTable"] = {{"id", routeTable}};
  return body;
}

Document vnetBody(const std::string& subscription, const std::string& group, const std::string& name,
                  const std::string& location, const std::vector<std::string>& prefixes,
                  const std::vector<Document>& subnets) {
  const std::string id = vnetId(subscription, group, name);
  Document list = Document::array();
  // Each subnet is taken by copy, so the caller's documents keep no id or type added here.
  for (Document subnet : subnets) {
    // A subnet "a" in VNet "v" gets
    // "/subscriptions/<sub>/resourceGroups/<rg>/providers/Microsoft.Network/virtualNetworks/v/subnets/a".
    subnet["id"] = id + "/subnets/" + subnet["name"].get<std::string>();
    subnet["type"] = "Microsoft.Network/virtualNetworks/subnets";
    list.push_back(std::move(subnet));
  }
  return {{"name", name},
          {"id", id},
          {"type", "Microsoft.Network/virtualNetworks"},
          {"location", location},
          {"properties",
           {{"provisioningState", "Succeeded"},
            {"addressSpace", {{"addressPrefixes", prefixes}}},
            {"subnets", list},
            {"virtualNetworkPeerings", Document::array()}}}};
}

Document topologyOf(const std::vector<Document>& resources, const Document& sections) {
  // Sections that are not an object are replaced with an empty object; a "resources" key in them
  // is overwritten by `resources`.
  Document topology = sections.is_object() ? sections : Document::object();
  topology["resources"] = resources;
  return topology;
}

}  // namespace dm::testing
