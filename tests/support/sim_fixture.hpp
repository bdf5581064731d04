#pragma once
// The simulated cloud behind every Azure client for the life of a test.
//
//   SimFixture sim(topologyOf({routeTableBody(...), vnetBody(...)}));
//   NetworkManagementClient client(sim.credential(), "sub-1");   // or sim.client("sub-1")
//   ... switch ...
//   EXPECT_EQ(sim.snapshot(), before);
//
// While it lives, ArmContext::current() points at the public cloud's host, served in-process by an
// ArmHandler over the cloud; the previous transport and environment come back on destruction.
// With DM_TEST_DOOR=https the same handlers are served over HTTPS on 127.0.0.1 instead, and
// ArmContext uses the production transport against them (see support/https_door.hpp); requests() and
// the routes of transport() stay the same on both doors.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/arm_context.hpp"
#include "dm/azure/credential.hpp"
#include "dm/azure/network_client.hpp"
#include "dm/core/document.hpp"
#include "sim/arm_handler.hpp"
#include "sim/cloud.hpp"
#include "sim/faults.hpp"
#include "sim/handler.hpp"
#include "support/https_door.hpp"

namespace dm::testing {

class SimFixture {
 public:
  /// Loads `topology` (see sim/cloud.hpp for its format); throws std::invalid_argument when it is bad.
  explicit SimFixture(const Document& topology = Document::object(), sim::ArmHandlerOptions options = {});
  ~SimFixture();
  SimFixture(const SimFixture&) = delete;
  SimFixture& operator=(const SimFixture&) = delete;

  sim::SimCloud& cloud() { return *cloud_; }
  sim::ArmHandler& handler() { return *handler_; }
  /// Every request passes here, on both doors; route a host to another handler to change its answers.
  sim::InProcessTransport& transport() { return *transport_; }
  /// The HTTPS servers when DM_TEST_DOOR=https, otherwise null.
  const HttpsDoor* door() const { return door_.get(); }
  /// A fixed bearer token the handler accepts.
  std::shared_ptr<azure::TokenCredential> credential() const { return credential_; }
  /// A network client of `subscriptionId` over the simulated cloud.
  azure::NetworkManagementClient client(const std::string& subscriptionId) const;

  /// Faults injected into the Resource Manager requests (sim/faults.hpp), on both doors.
  sim::FaultSet& faults();
  /// Someone else's write between a caller's read and its write: before each of the first `times` PUTs
  /// whose path matches `pathGlob` (sim/faults.hpp globs), `change` runs on the cloud.
  void meddle(const std::string& pathGlob, int times, std::function<void(sim::SimCloud&)> change);

  /// The whole state as a topology document, for before/after comparisons, without the etags that
  /// every write renews.
  Document snapshot() const;
  /// "METHOD path" of every request so far (query left out), in order.
  std::vector<std::string> requests() const;
  /// Only the PUT and DELETE requests of requests().
  std::vector<std::string> writes() const;

 private:
  std::shared_ptr<sim::SimCloud> cloud_;
  std::shared_ptr<sim::ArmHandler> handler_;
  std::shared_ptr<sim::FaultSet> faults_;
  std::shared_ptr<sim::Handler> front_;  // what the Resource Manager host is routed to
  std::shared_ptr<sim::InProcessTransport> transport_;
  std::shared_ptr<azure::TokenCredential> credential_;
  std::unique_ptr<HttpsDoor> door_;
  azure::ArmEnvironment savedEnvironment_;
};

// ---- small builders of ARM bodies for topologies ----

std::string vnetId(const std::string& subscription, const std::string& group, const std::string& name);
std::string routeTableId(const std::string& subscription, const std::string& group, const std::string& name);

/// A route table body; `disableBgp` absent leaves the flag out of the body.
Document routeTableBody(const std::string& subscription, const std::string& group, const std::string& name,
                        const std::string& location, const Document& tags = Document::object(),
                        std::optional<bool> disableBgp = std::nullopt);
/// A subnet body for inside a VNet; `routeTable` is a route table ID or empty.
Document subnetBody(const std::string& name, const std::string& prefix, const std::string& routeTable = {});
Document vnetBody(const std::string& subscription, const std::string& group, const std::string& name,
                  const std::string& location, const std::vector<std::string>& prefixes,
                  const std::vector<Document>& subnets = {});
/// {"resources": [...]} plus the other sections given.
Document topologyOf(const std::vector<Document>& resources, const Document& sections = Document::object());

}  // namespace dm::testing
