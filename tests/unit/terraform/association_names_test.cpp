// Terraform names for any Azure name, associations a revert undid, and names that would meet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "dm/arm/terraform.hpp"
#include "dm/core/errors.hpp"
#include "support/hcl_subset.hpp"
#include "support/temp_dir.hpp"

namespace dm::arm::terraform {
namespace {

namespace fs = std::filesystem;
using dm::testing::HclBlock;
using dm::testing::parseHcl;

const std::string SUB = "/subscriptions/s1/resourceGroups/";
const std::string NET = "/providers/Microsoft.Network/";

std::string vnetId(const std::string& rg, const std::string& vnet) {
  return SUB + rg + NET + "virtualNetworks/" + vnet;
}

// A record as the subnet switch makes it, names through terraformName.
Document record(const std::string& vnet, const std::string& subnet, const std::string& table,
                const std::string& rg = "rg") {
  return Document{
      {"vnet_name", vnet},
      {"subnet_id", vnetId(rg, vnet) + "/subnets/" + subnet},
      {"subnet_ref", "azurerm_subnet." + terraformName(vnet + "_" + subnet) + ".id"},
      {"route_table_id", SUB + rg + NET + "routeTables/" + table},
      {"route_table_ref",
       "module." + terraformName(vnet) + ".azurerm_route_table_zentrova_managed[\"" + table + "\"].id"},
      {"rname", terraformName(vnet + "_" + subnet + "_" + table)},
      {"provider", "spoke_a"},
  };
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// "resource <rname>" for an adopted association (with its import), "removed <rname>" for a forgotten one.
std::vector<std::string> associations(const fs::path& tf) {
  std::vector<std::string> out;
  const std::vector<HclBlock> blocks = parseHcl(readFile(tf));
  std::size_t imports = 0;
  for (const HclBlock& block : blocks) {
    if (block.type == "resource") out.push_back("resource " + block.labels.at(1));
    if (block.type == "import") ++imports;
    if (block.type == "removed") {
      const std::string from = block.attr("from").value;
      out.push_back("removed " + from.substr(from.find('.') + 1));
      EXPECT_EQ(from.substr(0, from.find('.')), "azurerm_subnet_route_table_association");
      EXPECT_EQ(block.blocks.size(), 1u);
      EXPECT_EQ(block.blocks.at(0).type, "lifecycle");
      EXPECT_EQ(block.blocks.at(0).attr("destroy").value, "false") << "a revert must never destroy";
    }
  }
  EXPECT_EQ(imports, static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](const std::string& s) {
              return s.rfind("resource ", 0) == 0;
            })));
  return out;
}

TEST(TerraformNameTest, AnyAzureNameBecomesAValidIdentifierAndValidNamesStayAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spoke1", "spoke1"},
      {"spoke1_web_rt-app", "spoke1_web_rt-app"},
      {"_private", "_private"},
      {"Spoke-A", "Spoke-A"},
      {"1spoke", "_1spoke"},
      {"1spoke_web_rt", "_1spoke_web_rt"},
      {"spoke.b_web.front", "spoke_b_web_front"},
      {"-x", "_-x"},
      {"café", "caf_c3_a9"},
      {"a b", "a_20b"},
      {"", "_"},
  };
  const std::regex identifier("[A-Za-z_][A-Za-z0-9_-]*");
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(terraformName(name), expected) << name;
    EXPECT_TRUE(std::regex_match(terraformName(name), identifier)) << name;
    EXPECT_EQ(terraformName(terraformName(name)), terraformName(name)) << name;
  }
}

TEST(TerraformAssociationsTest, ARevertForgetsTheVnetsAssociationsWithoutDestroyingThem) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  writer.createSubnetAssociationTf(record("1spoke", "app", "rt-app-z"));
  writer.createSubnetAssociationTf(record("1spoke", "db", "rt-db-z"));
  const fs::path tf = writer.associationTfPath("1spoke");
  EXPECT_EQ(associations(tf),
            (std::vector<std::string>{"resource _1spoke_app_rt-app-z", "resource _1spoke_db_rt-db-z"}));

  // Another VNet's ID leaves the records alone; the VNet's own (in any case) forgets them.
  writer.revertSubnetAssociations("1spoke", vnetId("other-rg", "1spoke"));
  EXPECT_EQ(associations(tf).size(), 2u);
  EXPECT_EQ(associations(tf).front(), "resource _1spoke_app_rt-app-z");
  writer.revertSubnetAssociations("1spoke", toLower(vnetId("rg", "1spoke")));
  EXPECT_EQ(associations(tf),
            (std::vector<std::string>{"removed _1spoke_app_rt-app-z", "removed _1spoke_db_rt-db-z"}));

  // Switched again: adopted again, in its place.
  writer.createSubnetAssociationTf(record("1spoke", "db", "rt-db-z"));
  EXPECT_EQ(associations(tf),
            (std::vector<std::string>{"removed _1spoke_app_rt-app-z", "resource _1spoke_db_rt-db-z"}));

  // Nothing to revert: no file appears.
  writer.revertSubnetAssociations("spoke9", vnetId("rg", "spoke9"));
  EXPECT_FALSE(fs::exists(writer.associationTfPath("spoke9")));
}

TEST(TerraformAssociationsTest, ASubnetKeepsOneAssociationWhenItMovesToAnotherTable) {
  dm::testing::TempDir out;
  FileTerraformWriter writer(out.path());
  writer.createSubnetAssociationTf(record("spoke1", "app", "rt-app-z"));
  writer.createSubnetAssociationTf(record("spoke1", "app", "rt-app-z2"));
  EXPECT_EQ(associations(writer.associationTfPath("spoke1")),
            (std::vector<std::string>{"removed spoke1_app_rt-app-z", "resource spoke1_app_rt-app-z2"}));
}

TEST(TerraformAssociationsTest, AnotherSubnetsNameIsNeverOverwritten) {
  struct Case {
    const char* what;
    Document first, second;
  };
  Document sharedRef = record("spoke1", "a_b", "rt-2");  // same subnet resource name as a.b, another table
  const std::vector<Case> cases = {
      {"subnets a.b and a_b onto one table", record("spoke1", "a.b", "rt"), record("spoke1", "a_b", "rt")},
      {"subnets a.b and a_b onto two tables", record("spoke1", "a.b", "rt"), sharedRef},
      {"same-named VNets of two resource groups", record("spoke1", "app", "rt", "rg1"),
       record("spoke1", "app", "rt", "rg2")},
  };
  for (const auto& c : cases) {
    dm::testing::TempDir out;
    FileTerraformWriter writer(out.path());
    writer.createSubnetAssociationTf(c.first);
    const std::string before = readFile(writer.associationTfPath("spoke1"));
    try {
      writer.createSubnetAssociationTf(c.second);
      ADD_FAILURE() << c.what << ": expected an error";
    } catch (const ConfigError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.first["subnet_id"].get<std::string>()), std::string::npos) << text;
      EXPECT_NE(text.find(c.second["subnet_id"].get<std::string>()), std::string::npos) << text;
    }
    EXPECT_EQ(readFile(writer.associationTfPath("spoke1")), before) << c.what;
  }
}

TEST(TerraformAssociationsTest, ADryRunWriterChecksAsARealOneAndWritesNothing) {
  dm::testing::TempDir out;
  {
    FileTerraformWriter real(out.path());
    real.createSubnetAssociationTf(record("spoke1", "app", "rt", "rg1"));
  }
  const std::string before = readFile(out.path() / "spoke1" / "subnet_route_table_association.tf");
  FileTerraformWriter dry(out.path(), true);
  dry.createSubnetAssociationTf(record("spoke2", "a.b", "rt"));
  EXPECT_THROW(dry.createSubnetAssociationTf(record("spoke2", "a_b", "rt")), ConfigError);
  EXPECT_THROW(dry.createSubnetAssociationTf(record("spoke1", "app", "rt", "rg2")), ConfigError);
  dry.revertSubnetAssociations("spoke1", vnetId("rg1", "spoke1"));
  EXPECT_FALSE(fs::exists(out.path() / "spoke2"));
  EXPECT_EQ(readFile(out.path() / "spoke1" / "subnet_route_table_association.tf"), before);
}

TEST(TerraformAssociationsTest, TheCheckBeforeASwitchFindsNamesThatWouldMeet) {
  dm::testing::TempDir out;
  {
    FileTerraformWriter writer(out.path());
    writer.createSubnetAssociationTf(record("spoke1", "app", "rt", "rg1"));
  }
  auto scope = [&](const std::string& rg, const std::string& vnet, std::vector<std::string> subnets) {
    return AssociationScope{out.path(), vnetId(rg, vnet), vnet, "spoke_a", std::move(subnets)};
  };
  struct Case {
    const char* what;
    std::vector<AssociationScope> vnets;
    std::string error;  // empty: passes
  };
  AssociationScope badAlias = scope("rg", "spoke3", {"app"});
  badAlias.provider = "azurerm.a";
  const std::vector<Case> cases = {
      {"names of any kind", {scope("rg", "1spoke.b", {"app", "café", "x.1"})}, ""},
      {"the VNet's own earlier records", {scope("RG1", "spoke1", {"app"})}, ""},
      {"subnets a.b and a_b", {scope("rg", "spoke2", {"app", "a.b", "a_b"})}, "subnets 'a.b' and 'a_b'"},
      {"a same-named VNet switched earlier",
       {scope("rg2", "spoke1", {"app"})},
       "holds the association of subnet " + vnetId("rg1", "spoke1") + "/subnets/app"},
      {"two same-named VNets in one run",
       {scope("rg", "spoke4", {}), scope("rg2", "spoke4", {})},
       "would share the Terraform folder"},
      {"a provider alias that is no identifier", {badAlias}, "'azurerm.a'"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(checkSubnetAssociationNames(c.vnets)) << c.what;
      continue;
    }
    try {
      checkSubnetAssociationNames(c.vnets);
      ADD_FAILURE() << c.what << ": expected an error";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(out.path() / "spoke2"));
}

}  // namespace
}  // namespace dm::arm::terraform
