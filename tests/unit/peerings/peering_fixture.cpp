#include "unit/peerings/peering_fixture.hpp"

#include <cstdlib>

#include "sim/token_handler.hpp"

namespace dm::testing {

namespace {

// One token endpoint for the whole binary: tokens are cached process-wide, so they must stay valid.
std::shared_ptr<sim::TokenHandler> tokens() {
  static auto handler = std::make_shared<sim::TokenHandler>(
      std::vector<sim::Principal>{{"tenant-a", "app-a", "secret-a"}, {"tenant-b", "app-b", "secret-b"}});
  return handler;
}

}  // namespace

PeeringFixture::PeeringFixture(const Document& locks, bool withRemoteCredential, const Document& topology) {
  sim::ArmHandlerOptions options;
  auto tokenHandler = tokens();
  // The fixture's own clients (for setting up and checking) carry its fixed token.
  auto fixtureToken = std::make_shared<std::string>();
  options.tokenCheck = [tokenHandler, fixtureToken](const std::string& token) {
    return token == *fixtureToken || tokenHandler->acceptsBearer("Bearer " + token);
  };
  sim = std::make_unique<SimFixture>(topology.is_null() ? peeringTopology(world, locks) : topology, options);
  *fixtureToken = sim->credential()->getToken("").token;
  sim->transport().route("login.microsoftonline.com", tokenHandler);

  setenv("DM_TEST_PEERINGS_SECRET_A", "secret-a", 1);
  setenv("DM_TEST_PEERINGS_SECRET_B", "secret-b", 1);
  Document subscriptions = {
      {SUB_A, {{"secret_env", "DM_TEST_PEERINGS_SECRET_A"}, {"dir_id", "tenant-a"}, {"app_id", "app-a"}}}};
  if (withRemoteCredential) {
    subscriptions[SUB_B] = {{"secret_env", "DM_TEST_PEERINGS_SECRET_B"}, {"dir_id", "tenant-b"}, {"app_id", "app-b"}};
  }
  arm::res::YamlContext::load(Document::object(), subscriptions);
  arm::pivotlane::SwitchTraffic::DryRun = false;
}

PeeringFixture::~PeeringFixture() {
  arm::pivotlane::SwitchTraffic::DryRun = false;
  arm::res::YamlContext::reset();
}

azure::VirtualNetwork PeeringFixture::vnet(const std::string& id) {
  const auto pieces = splitId(id);
  return client(pieces[2]).virtual_networks.get(pieces[4], pieces[8]);
}

arm::res::AzureCredentialPtr PeeringFixture::cred(const std::string& subscriptionId) {
  return arm::res::YamlContext().generateAzureCredential(subscriptionId);
}

}  // namespace dm::testing
