#pragma once
// dm-armsim's parts put together: the simulated cloud and controller loaded from the topology, their
// handlers behind faults and throttling, the token endpoint, the test endpoints, and the HTTPS server.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "options.hpp"
#include "sim/certs.hpp"

namespace dm::sim {
class HttpsServer;
class FaultSet;
class TokenHandler;
class SimCloud;
class SimController;
}  // namespace dm::sim

namespace dm::armsim {

class Simulator {
 public:
  /// Loads the topology, faults and certificates. Throws ConfigError or std::runtime_error naming the file.
  explicit Simulator(Options options);
  ~Simulator();

  /// Listens and writes the port file. Throws std::runtime_error when the port cannot be bound.
  void start();
  /// Stops accepting, writes --save-on-exit, and waits up to `grace` for open connections. Returns false
  /// when some are still open (the caller then ends the process). Safe to call twice.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  std::string baseUrl() const;
  const std::string& caFile() const { return certs_.caFile; }

 private:
  void writePortFile() const;
  void saveState() const;
  std::string stateText() const;

  Options options_;
  std::filesystem::path temporaryCertDir_;
  sim::CertFiles certs_;
  std::shared_ptr<sim::SimCloud> cloud_;
  std::shared_ptr<sim::SimController> controller_;
  std::shared_ptr<sim::TokenHandler> tokens_;
  std::shared_ptr<sim::FaultSet> faults_;
  std::unique_ptr<sim::HttpsServer> server_;
  bool stopped_ = false;
};

}  // namespace dm::armsim
