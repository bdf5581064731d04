// What dm-switch checks before the first change of a run, against the real simulator: each fault ends
// the run with status 1 and one line on stderr, after reads only.
#include "dm_switch_on_sim.hpp"

namespace dm::testing {
namespace {

class PreflightE2E : public DmSwitchOnSim {
 protected:
  PreflightE2E() : DmSwitchOnSim(demoTopology()) {}
};

struct PreflightCase {
  std::string name;
  std::string find;  // text of the sample input to replace ("" leaves it as it is)
  std::string replace;
  std::vector<std::string> extra;
  std::map<std::string, std::string> env;
  std::string expected;  // in the one line on stderr
};

TEST_F(PreflightE2E, AFaultFoundBeforeTheFirstChangeChangesNothing) {
  // The hub's subscription under its own credential, whose secret the authority refuses.
  const std::string hubApart = replaced(
      replaced(sample_, "      - 22222222-2222-2222-2222-222222222222\n", ""), "# Credentials used to read",
      "  hub:\n    arm_subscription_id: [22222222-2222-2222-2222-222222222222]\n"
      "    arm_application_secret_env: DM_SECRET_HUB\n"
      "    arm_application_id: aaaaaaaa-0000-0000-0000-000000000001\n"
      "    arm_directory_id: dddddddd-0000-0000-0000-000000000001\n# Credentials used to read");
  const std::vector<PreflightCase> cases = {
      {"controller over plain http", "", "", {"--controller", "http://127.0.0.1:9/v2/api"}, {}, "https://"},
      {"spoke gateway not on the controller",
       "spoke_gw_name: spoke1-gw ",
       "spoke_gw_name: spoke1-gw-typo ",
       {},
       {},
       "spoke gateway spoke1-gw-typo is not on the controller"},
      {"secret the authority refuses", "", "", {}, {{"DM_SECRET_APP1", "not-the-secret"}}, "was refused"},
      {"remote end's secret refused, peerings to delete",
       "",
       replaced(hubApart, "  delete_peering: false ", "  delete_peering: true  "),
       {},
       {{"DM_SECRET_HUB", "not-the-secret"}},
       "subscription 22222222-2222-2222-2222-222222222222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInput(c.find.empty() && !c.replace.empty() ? c.replace
               : c.find.empty()                     ? sample_
                                                    : replaced(sample_, c.find, c.replace));
    forgetRequests();
    const ChildResult result = dmSwitch("switch", c.extra, c.env);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("not-the-secret"), std::string::npos) << "a secret reached stderr";
    EXPECT_EQ(writes(), 0);
    EXPECT_TRUE(liveStates().empty());
  }
  EXPECT_EQ(changesSinceStart(), "");

  // The same remote credential does not stop a switch that leaves the peerings' remote ends alone.
  writeInput(hubApart);
  const ChildResult result =
      dmSwitch("switch", {"--vnet", "spoke1-vnet"}, {{"DM_SECRET_HUB", "not-the-secret"}});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
}  // namespace dm::testing
