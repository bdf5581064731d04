#include "simulator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dm/core/errors.hpp"
#include "sim/arm_handler.hpp"
#include "sim/cloud.hpp"
#include "sim/controller.hpp"
#include "sim/controller_handler.hpp"
#include "sim/faults.hpp"
#include "sim/https_server.hpp"
#include "sim/throttle.hpp"
#include "sim/token_handler.hpp"

namespace dm::armsim {
namespace {

namespace fs = std::filesystem;

Document readJson(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw ConfigError(file + ": cannot read");
  std::stringstream text;
  text << in.rdbuf();
  Document document = Document::parse(text.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) throw ConfigError(file + ": not a JSON object");
  return document;
}

// Writes a file whole or not at all: readers polling for it never see half of it.
void writeAtomically(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, file);
}

// A handler made of a function.
class FunctionHandler : public sim::Handler {
 public:
  explicit FunctionHandler(std::function<azure::HttpResponse(const azure::HttpRequest&)> function)
      : function_(std::move(function)) {}
  azure::HttpResponse handle(const azure::HttpRequest& request) override { return function_(request); }

 private:
  std::function<azure::HttpResponse(const azure::HttpRequest&)> function_;
};

}  // namespace

Simulator::Simulator(Options options) : options_(std::move(options)) {
  const Document topology = readJson(options_.topology);
  tokens_ = std::make_shared<sim::TokenHandler>(sim::TokenHandler::principalsFrom(topology),
                                                std::chrono::seconds(options_.tokenLifetime));
  cloud_ = std::make_shared<sim::SimCloud>();
  try {
    cloud_->load(topology);
  } catch (const std::invalid_argument& error) {
    throw ConfigError(options_.topology + ": " + error.what());
  }
  controller_ = sim::SimController::fromTopology(topology);
  faults_ = std::make_shared<sim::FaultSet>();
  if (!options_.faults.empty()) faults_->add(sim::FaultSet::load(options_.faults));

  if (!options_.certFile.empty()) {
    certs_ = {options_.caFile.empty() ? options_.certFile : options_.caFile, options_.certFile,
              options_.keyFile};
  } else if (!options_.certDir.empty()) {
    certs_ = sim::ensureCertificates(options_.certDir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "dm-armsim-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    temporaryCertDir_ = pattern;
    certs_ = sim::generateCertificates(temporaryCertDir_);
  }
  certs_.caFile = fs::absolute(certs_.caFile).string();
}

Simulator::~Simulator() {
  try {
    stop();
  } catch (const std::exception&) {
    // Destructors do not throw; stop() already reported what it could.
  }
  if (!temporaryCertDir_.empty()) {
    std::error_code ignored;
    fs::remove_all(temporaryCertDir_, ignored);
  }
}

void Simulator::start() {
  auto router = std::make_shared<sim::PathRouter>();
  sim::ArmHandlerOptions armOptions;
  if (options_.pageSize > 0) armOptions.pageSize = static_cast<std::size_t>(options_.pageSize);
  armOptions.operationDelay = std::chrono::milliseconds(options_.lroDelayMs);
  // Without a Retry-After a client polling a slow operation would spin; Azure sends whole seconds.
  armOptions.retryAfterSeconds = options_.retryAfter.value_or(options_.lroDelayMs > 0 ? 1 : 0);
  sim::Throttle::PrincipalOf principalOf;
  if (tokens_->principalCount() > 0) {
    auto tokens = tokens_;
    armOptions.tokenCheck = [tokens](const std::string& token) {
      return tokens->acceptsBearer("Bearer " + token);
    };
    principalOf = [tokens](const std::string& authorization) { return tokens->principalOf(authorization); };
    armOptions.tenantId = tokens_->firstTenant();
  }
  auto armHandler = std::make_shared<sim::ArmHandler>(cloud_, armOptions);
  sim::ThrottleOptions throttle;
  throttle.enabled = options_.throttle;
  if (!options_.throttleReads.empty()) throttle.reads = sim::parseBucketLimit(options_.throttleReads);
  if (!options_.throttleWrites.empty()) throttle.writes = sim::parseBucketLimit(options_.throttleWrites);
  if (!options_.throttleDeletes.empty()) throttle.deletes = sim::parseBucketLimit(options_.throttleDeletes);
  throttle.subscriptionFactor = options_.throttleSubscriptionFactor;
  throttle.retryAfterSeconds = options_.retryAfter;
  auto arm = std::make_shared<sim::Throttle>(armHandler, throttle, principalOf);
  router->mount("/subscriptions", arm);
  router->mount("/providers", arm);
  router->mount("/", tokens_);  // /{tenant}/oauth2/v2.0/token
  if (controller_) router->mount("/v2/api", std::make_shared<sim::ControllerHandler>(controller_));

  // Test endpoints stay outside faults and throttling, so tests can always observe.
  auto control = std::make_shared<FunctionHandler>([this](const azure::HttpRequest& request) {
    const std::string path = azure::UrlParts::parse(request.url).path;
    if (path == "/_sim/requests" && request.method == "GET")
      return sim::jsonResponse(200, server_->requestLog());
    if (path == "/_sim/requests" && request.method == "DELETE") {
      server_->clearRequests();
      return sim::jsonResponse(200, Document::object());
    }
    if (path == "/_sim/state" && request.method == "GET")
      return sim::jsonResponse(200, Document::parse(stateText()));
    if (path == "/_sim/faults" && request.method == "GET") return sim::jsonResponse(200, faults_->describe());
    if (path == "/_sim/faults" && request.method == "DELETE") {
      faults_->clear();
      return sim::jsonResponse(200, faults_->describe());
    }
    if (path == "/_sim/faults" && request.method == "POST") {
      const Document body = Document::parse(request.body, nullptr, false);
      try {
        if (body.is_discarded()) throw ConfigError("faults: not valid JSON");
        faults_->add(sim::FaultSet::parse(body));
      } catch (const ConfigError& error) {
        return sim::armError(400, "InvalidFaults", error.what());
      }
      return sim::jsonResponse(200, faults_->describe());
    }
    return sim::armError(404, "NotFound", "No test endpoint " + request.method + " " + path + ".");
  });
  auto root = std::make_shared<sim::PathRouter>();
  root->mount("/", std::make_shared<sim::FaultInjector>(router, faults_));
  root->mount("/_sim", control);

  server_ = std::make_unique<sim::HttpsServer>(certs_, root);
  server_->start(options_.port);
  writePortFile();
}

bool Simulator::stop(std::chrono::milliseconds grace) {
  if (stopped_ || !server_) return true;
  stopped_ = true;
  const bool drained = server_->stop(std::chrono::milliseconds(0));
  saveState();
  return drained || server_->stop(grace);
}

std::string Simulator::baseUrl() const { return server_ ? server_->baseUrl() : std::string{}; }

void Simulator::writePortFile() const {
  if (options_.portFile.empty()) return;
  writeAtomically(options_.portFile, std::to_string(server_->port()) + "\n");
}

std::string Simulator::stateText() const {
  Document state = cloud_->topology();
  if (controller_) state["controller"] = controller_->toJson();
  return state.dump(2) + "\n";
}

void Simulator::saveState() const {
  if (options_.saveOnExit.empty()) return;
  writeAtomically(options_.saveOnExit, stateText());
}

}  // namespace dm::armsim
