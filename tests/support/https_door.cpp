#include "support/https_door.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "sim/certs.hpp"

namespace dm::testing {

namespace {

// Hands every request to the transport's route for one host.
class StandIn : public sim::Handler {
 public:
  StandIn(std::shared_ptr<sim::InProcessTransport> transport, std::string host)
      : transport_(std::move(transport)), host_(std::move(host)) {}
  azure::HttpResponse handle(const azure::HttpRequest& request) override {
    return transport_->sendAs(host_, request);
  }

 private:
  std::shared_ptr<sim::InProcessTransport> transport_;
  std::string host_;
};

// Certificates for the life of the process, in a folder of its own: test binaries run in parallel.
class ProcessCertificates {
 public:
  ProcessCertificates()
      : dir_(std::filesystem::temp_directory_path() / ("dm-test-door-" + std::to_string(::getpid()))),
        files_(sim::generateCertificates(dir_)) {}
  ~ProcessCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const sim::CertFiles& files() const { return files_; }

 private:
  std::filesystem::path dir_;
  sim::CertFiles files_;
};

const sim::CertFiles& certificates() {
  static const ProcessCertificates certs;
  return certs.files();
}

}  // namespace

bool httpsDoorChosen() {
  const char* value = std::getenv("DM_TEST_DOOR");
  const std::string door = value ? value : "";
  if (door.empty() || door == "in-process") return false;
  if (door == "https") return true;
  throw std::invalid_argument("DM_TEST_DOOR must be 'https' or 'in-process', not '" + door + "'");
}

HttpsDoor::HttpsDoor(std::shared_ptr<sim::InProcessTransport> transport,
                     const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    auto server =
        std::make_unique<sim::HttpsServer>(certificates(), std::make_shared<StandIn>(transport, host));
    server->start();
    servers_.emplace_back(host, std::move(server));
  }
}

HttpsDoor::~HttpsDoor() {
  for (auto& entry : servers_) entry.second->stop();
}

std::string HttpsDoor::urlOf(const std::string& host) const {
  for (const auto& [name, server] : servers_) {
    if (name == host) return server->baseUrl();
  }
  throw std::out_of_range("no server stands in for " + host);
}

std::string HttpsDoor::caFile() const { return certificates().caFile; }

std::size_t HttpsDoor::connectionCount() const {
  std::size_t count = 0;
  for (const auto& entry : servers_) count += entry.second->connectionCount();
  return count;
}

std::vector<sim::ServedRequest> HttpsDoor::served() const {
  std::vector<sim::ServedRequest> all;
  for (const auto& entry : servers_) {
    for (auto& request : entry.second->requests()) all.push_back(std::move(request));
  }
  return all;
}

}  // namespace dm::testing
