// The cloud behind SwitchingTest: the simulated cloud, served in-process.
#include "support/sim_fixture.hpp"
#include "switching_fixture.hpp"

namespace dm::testing {

struct SwitchingTest::World {
  explicit World(const Topology& topology) : sim(Document{{"resources", topology.resources()}}) {}
  SimFixture sim;
  std::unique_ptr<azure::NetworkManagementClient> client;
  std::size_t writesSeen = 0;
};

void SwitchingTest::start(const Topology& topology) {
  world_.reset();  // the previous cloud hands the Azure context back first
  world_ = std::make_shared<World>(topology);
  world_->client = std::make_unique<azure::NetworkManagementClient>(world_->sim.client(SUB));
}

azure::NetworkManagementClient& SwitchingTest::client() { return *world_->client; }

SimFixture& SwitchingTest::sim() { return world_->sim; }

Document SwitchingTest::snapshot() { return world_->sim.snapshot(); }

std::vector<std::string> SwitchingTest::changeRequests() {
  const auto writes = world_->sim.writes();
  return std::vector<std::string>(
      writes.begin() + static_cast<long>(std::min(world_->writesSeen, writes.size())), writes.end());
}

void SwitchingTest::clearRequests() { world_->writesSeen = world_->sim.writes().size(); }

}  // namespace dm::testing
