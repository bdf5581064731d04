#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dm/arm/mortarkit.hpp"
#include "support/log_capture.hpp"

namespace dm::arm::mortarkit {
namespace {

namespace fs = std::filesystem;

TEST(LogFolderTest, OutputFolderOrTheDefaultWithAnAlert) {
  testing::LogCapture log;
  EXPECT_EQ(Common::getLogFolder({{"log_output", "out1"}}), "out1");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(Common::getLogFolder(Document::object()), "./");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "warning|**Alert** output folder attribute log_output not defined, default to \"./\""});
}

TEST(LogFolderTest, TemporaryFolderName) {
  const Document accounts =
      Document::array({{{"vnets", Document::array({{{"vnet_name", "vnet-a"}}, {{"vnet_name", "b"}}})}},
                       {{"vnets", Document::array({{{"vnet_name", "vnet-c"}}})}}});
  auto doc = [&accounts](Document kind) {
    return Document{{"terraform", {{"tmp_folder_id", std::move(kind)}}}, {"account_info", accounts}};
  };
  struct Case {
    Document kind;
    std::string file;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"YAML_ID", "/work/in/my.accounts.yaml", "my-accounts-yaml"},
      {"YAML_ID", "accounts.yaml", "accounts-yaml"},
      {"YAML_ID", "/work/in/dir.d/", "dir-d"},
      {"VNET_ID", "/work/in/accounts.yaml", "vnet-a"},
      {"vnet_id", "/work/in/accounts.yaml", std::nullopt},
      {"OTHER", "/work/in/accounts.yaml", std::nullopt},
      {nullptr, "/work/in/accounts.yaml", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Common::getTmpFolderId(doc(c.kind), c.file), c.expected) << c.kind.dump();

  EXPECT_THROW(Common::getTmpFolderId({{"terraform", Document::object()}}, "a.yaml"), LookupError);
  const Document noVnets = {{"terraform", {{"tmp_folder_id", "VNET_ID"}}},
                            {"account_info", Document::array({{{"vnets", Document::array()}}})}};
  EXPECT_THROW(Common::getTmpFolderId(noVnets, "a.yaml"), LookupError);
}

class LogLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logconf::logconf().logging_config;
    root_ = fs::temp_directory_path() / ("dm-logs-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    logconf::logconf().logging_config = saved_;
    fs::remove_all(root_);
  }
  Document saved_;
  fs::path root_;
};

TEST_F(LogLocationTest, CreatesTheFolderAndPointsBothHandlersAtIt) {
  const std::string output = (root_ / "out1" / "nested").string();
  const Document doc = {{"log_output", output}};
  for (int call = 0; call < 2; ++call) {  // the second call finds the folder there
    auto& conf = Common::intLogLocationMgmtVnetCidr(doc);
    EXPECT_EQ(&conf, &logconf::logconf());
    EXPECT_TRUE(fs::is_directory(output + "/log"));
    const Document& handlers = conf.logging_config["handlers"];
    EXPECT_EQ(handlers["logConsoleHandler"]["filename"], output + "/log/dm.log");
    EXPECT_EQ(handlers["alertHandler"]["filename"], output + "/log/dm.alert.log");
    EXPECT_EQ(handlers["alertHandler"]["level"], saved_["handlers"]["alertHandler"]["level"]);
  }
}

TEST_F(LogLocationTest, ProcessesCreatingTheSameFolderAtOnceAllSucceed) {
  constexpr int ROUNDS = 20;  // collisions are by chance; enough rounds make one near certain
  constexpr int WRITERS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const Document doc = {{"log_output", (root_ / ("race" + std::to_string(round)) / "a" / "b").string()}};
    std::vector<pid_t> children;
    for (int i = 0; i < WRITERS; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int status = 0;
        try {
          Common::intLogLocationMgmtVnetCidr(doc);
        } catch (...) {
          status = 1;
        }
        ::_exit(status);
      }
      children.push_back(pid);
    }
    for (pid_t child : children) {
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

TEST_F(LogLocationTest, BadOutputFolderRaises) {
  std::ofstream((root_ / "file").string()) << "x";
  struct Case {
    Document doc;
    bool lookup;  // LookupError rather than another error
  };
  const std::vector<Case> cases = {
      {Document::object(), true},
      {{{"log_output", nullptr}}, false},
      {{{"log_output", ""}}, false},
      {{{"log_output", (root_ / "file").string()}}, false},  // a file where a folder must go
  };
  for (const auto& c : cases) {
    if (c.lookup) {
      EXPECT_THROW(Common::intLogLocationMgmtVnetCidr(c.doc), LookupError) << c.doc.dump();
    } else {
      EXPECT_THROW(Common::intLogLocationMgmtVnetCidr(c.doc), std::runtime_error) << c.doc.dump();
    }
    EXPECT_EQ(logconf::logconf().logging_config, saved_) << c.doc.dump();
  }
  logconf::logconf().logging_config["handlers"].erase("alertHandler");
  EXPECT_THROW(Common::intLogLocationMgmtVnetCidr({{"log_output", (root_ / "out").string()}}), LookupError);
  EXPECT_EQ(logconf::logconf().logging_config["handlers"]["logConsoleHandler"],
            saved_["handlers"]["logConsoleHandler"]);
}

std::vector<std::string> atLevel(const std::string& level, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) out.push_back(level + "|" + text);
  return out;
}

TEST(BannerTest, SubscriptionBannerAtWarning) {
  testing::LogCapture log;
  Common::logSubscription("s1");
  const std::string rule(45, '+');
  EXPECT_EQ(log.lines(), atLevel("warning", {"", rule, "", "    Subscription ID :  s1", "", rule, ""}));
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.logger, "dm.arm.mortarkit");
}

TEST(BannerTest, VnetBannerAtInfo) {
  azure::VirtualNetwork vnet;
  vnet.id = "/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/vnet1";
  vnet.name = "vnet1";
  vnet.location = "eastus";
  vnet.address_space.address_prefixes = {"10.0.0.0/16", "10.1.0.0/16"};
  const std::string rule(45, '-');
  {
    testing::LogCapture log;
    Common::logVnetHeader(vnet);
    EXPECT_EQ(log.lines(), atLevel("info", {"", rule, "", "    Vnet Name : vnet1",
                                            "    CIDRs     : ['10.0.0.0/16', '10.1.0.0/16']",
                                            "    Region    : eastus", "    RG        : rg1", "", rule, ""}));
  }
  vnet.address_space.address_prefixes.clear();
  {
    testing::LogCapture log;
    Common::logVnetHeader(vnet);
    ASSERT_EQ(log.lines().size(), 10u);
    EXPECT_EQ(log.lines()[4], "info|    CIDRs     : []");
  }
  vnet.id = "/subscriptions/s1/resourceGroups";
  testing::LogCapture log;
  EXPECT_THROW(Common::logVnetHeader(vnet), LookupError);
  EXPECT_TRUE(log.lines().empty());
}

TEST(BannerTest, RouteTableBannerAtInfo) {
  testing::LogCapture log;
  Common::logRouteTableHeader();
  const std::string rule(45, '-');
  EXPECT_EQ(log.lines(), atLevel("info", {"", rule, "", "    Route Tables", "", rule, ""}));
}

}  // namespace
}  // namespace dm::arm::mortarkit
