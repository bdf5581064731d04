#pragma once
// A simulated cloud with a few spoke VNets, their original, staged and main route tables, and the seams
// the switching operations reach: the Terraform writer and the YAML context.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/arm/pivotlane.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/azure/network_client.hpp"
#include "dm/core/document.hpp"
#include "support/log_capture.hpp"

namespace dm::testing {

class SimFixture;

inline constexpr const char* SUB = "00000000-0000-0000-0000-000000000001";
inline constexpr const char* LOCATION = "eastus";

std::string rtId(const std::string& rg, const std::string& name);
std::string vnetId(const std::string& rg, const std::string& name);
std::string subnetId(const std::string& rg, const std::string& vnet, const std::string& name);

/// ARM bodies of a topology, built in the order Azure will list them.
class Topology {
 public:
  /// A route table; `tags` as given (null: no tags member); `disableBgp` null: no flag in the body.
  Topology& table(const std::string& rg, const std::string& name, Document tags = nullptr,
                  Document disableBgp = false);
  struct SubnetShape {
    std::string name;
    std::string prefix;
    std::string table;  // route table name in the VNet's resource group, "" for none
    std::string tableRg = "";
  };
  Topology& vnet(const std::string& rg, const std::string& name, const std::string& cidr,
                 const std::vector<SubnetShape>& subnets);
  /// A resource body as given.
  Topology& raw(Document body) {
    resources_.push_back(std::move(body));
    return *this;
  }
  const Document& resources() const { return resources_; }

 private:
  Document resources_ = Document::array();
};

/// Staged copy tags as the staging stage writes them.
Document stagedTags(const std::string& original, const std::string& vnet);

/// Takes every association record instead of writing files; answers a set discovery record.
class RecordingTerraform : public arm::terraform::TerraformWriter {
 public:
  void createSubnetAssociationTf(const Document& record) override { records.push_back(record); }
  void revertSubnetAssociations(const std::string&, const std::string&) override {}
  Document readDiscoveryInfo() override {
    ++discoveryReads;
    return discovery;
  }
  std::vector<Document> records;
  Document discovery = Document::object();
  int discoveryReads = 0;
};

class SwitchingTest : public ::testing::Test {
 public:
  /// The switch options of a VNet with the usual values; change members to taste.
  static Document options(Document defaultRouteTable = nullptr);

 protected:
  void SetUp() override;
  void TearDown() override;

  /// Loads the topology into a fresh simulated cloud and opens a client of SUB on it.
  void start(const Topology& topology);
  azure::NetworkManagementClient& client();
  /// The simulated cloud of the last start(), for faults and meddling.
  SimFixture& sim();
  azure::VirtualNetwork vnet(const std::string& rg, const std::string& name);
  /// The route table name a subnet is associated to now, "" for none.
  std::string tableOf(const std::string& rg, const std::string& vnet, const std::string& subnet);
  /// Every VNet (with its subnets) and route table as Azure returns them, keyed by ID.
  Document snapshot();
  /// PUT and DELETE requests the cloud received since start() or the last clearRequests().
  std::vector<std::string> changeRequests();
  void clearRequests();
  /// Loads the YAML context with these global options.
  void config(Document options);
  /// Log lines of the switching module only, as "level|text".
  std::vector<std::string> lines() const;
  /// The error text a failing call raises, for messages that quote it.
  template <class F>
  static std::string errorOf(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the call did not fail";
    return {};
  }

  LogCapture logs;
  std::shared_ptr<RecordingTerraform> tf = std::make_shared<RecordingTerraform>();

 private:
  struct World;
  std::shared_ptr<World> world_;
  std::shared_ptr<arm::terraform::TerraformWriter> previousWriter_;
};

}  // namespace dm::testing
