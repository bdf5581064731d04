// The switching stage's controller operations against the simulated controller: exact log lines, what is
// sent, and what is not.
#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/globals.hpp"
#include "dm/core/errors.hpp"
#include "support/log_capture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;
using arm::res::Globals;
using arm::zentrova::Zentrova;

const std::string LOOKUP_LINE = "info|- Lookup transit gw account and vnet info";

/// A client whose SNAT calls fail with a fixed text.
class FailingClient : public Zentrova {
 public:
  FailingClient() : Zentrova(std::shared_ptr<azure::HttpTransport>{}) {}
  Document disable_snat(const std::string&, const std::string&, const std::string&) override {
    throw std::runtime_error("boom: T");
  }
  Document enable_snat(const std::string&, const std::string&, const std::string&) override {
    throw std::runtime_error("boom: T");
  }
};

std::vector<std::string> actionsOf(const std::vector<azure::HttpRequest>& sent) {
  std::vector<std::string> actions;
  for (const auto& request : sent) {
    for (const auto& [key, value] : arm::zentrova::decodeForm(request.body)) {
      if (key == "action") actions.push_back(value);
    }
  }
  return actions;
}

class ControllerOpsTest : public ControllerTest {
 protected:
  LogCapture logs;
};

TEST_F(ControllerOpsTest, SnatDryRunLogsOnlyTheFirstLineAndSendsNothing) {
  SwitchTraffic::DryRun = true;
  SwitchTraffic::disableSnat(CONTROLLER_URL, GOOD_CID, "transit-gw");
  SwitchTraffic::enableSingleIPSnat(CONTROLLER_URL, GOOD_CID, "spoke-gw");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info|- Disable gw transit-gw SNAT",
                                                    "info|- Enable Single IP SNAT on spoke-gw"}));
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_EQ(controller->gateway("transit-gw")->at("snat_mode"), "single_ip");
}

TEST_F(ControllerOpsTest, SnatCallsChangeTheGatewayAndSayDone) {
  SwitchTraffic::disableSnat(CONTROLLER_URL, GOOD_CID, "transit-gw");
  SwitchTraffic::enableSingleIPSnat(CONTROLLER_URL, GOOD_CID, "spoke-gw");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info|- Disable gw transit-gw SNAT", "info|  Done",
                                                    "info|- Enable Single IP SNAT on spoke-gw",
                                                    "info|  Done Single IP SNAT on spoke-gw"}));
  EXPECT_EQ(controller->gateway("transit-gw")->at("snat_mode"), "disabled");
  EXPECT_EQ(controller->gateway("spoke-gw")->at("snat_mode"), "single_ip");
}

TEST_F(ControllerOpsTest, SnatFailureEndsTheErrorLineWithTheErrorTextAndDoesNotRaise) {
  struct Case {
    std::function<void()> setUp;
    std::string cid;
    std::string errorText;
  };
  const std::vector<Case> cases = {
      {[&] { Zentrova::setCurrent(std::make_shared<FailingClient>()); }, GOOD_CID, "boom: T"},
      {[&] { useTransport(transport); }, "wrong-cid", "CID is invalid or expired."},
      {[&] { useTransport(std::make_shared<SilentPeerTransport>(std::chrono::milliseconds(20))); }, GOOD_CID,
       "controller request %s got no reply: Operation timed out after 20 milliseconds with 0 bytes received"},
  };
  for (const auto& c : cases) {
    c.setUp();
    logs.clear();
    SwitchTraffic::disableSnat(CONTROLLER_URL, c.cid, "gw-x");
    SwitchTraffic::enableSingleIPSnat(CONTROLLER_URL, c.cid, "gw-x");
    auto expect = [&](const std::string& action) {
      std::string text = c.errorText;
      if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, action);
      return text;
    };
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            "info|- Disable gw gw-x SNAT",
            "error|  **Error** Failed to disable SNAT on gateway gw-x. " + expect("disable_snat"),
            "info|- Enable Single IP SNAT on gw-x",
            "error|  **Error** Failed to enable Single IP SNAT on gateway gw-x. " + expect("enable_snat")}));
  }
}

TEST_F(ControllerOpsTest, UnknownGatewayIsReportedWithTheControllersReason) {
  SwitchTraffic::enableSingleIPSnat(CONTROLLER_URL, GOOD_CID, "ghost-gw");
  EXPECT_EQ(logs.lines().back(),
            "error|  **Error** Failed to enable Single IP SNAT on gateway ghost-gw. Gateway ghost-gw does "
            "not exist.");
}

// The five logged failures of the transit look-up, and the requests sent before each.
struct LookupFailure {
  const char* name;
  std::map<std::string, azure::HttpResponse> replies;
  std::string cid;
  std::string gwName;
  std::string errorLine;
  std::vector<std::string> actions;
};

void PrintTo(const LookupFailure& failure, std::ostream* out) { *out << failure.name; }

class TransitLookupFailure : public ControllerOpsTest, public ::testing::WithParamInterface<LookupFailure> {};

TEST_P(TransitLookupFailure, LogsOneErrorLineAndReturnsNone) {
  const auto& failure = GetParam();
  auto sent = overrideActions(failure.replies);
  const auto result = SwitchTraffic::getTransitVnet(CONTROLLER_URL, failure.cid, failure.gwName);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{LOOKUP_LINE, "error|" + failure.errorLine}));
  EXPECT_EQ(actionsOf(sent->sent()), failure.actions);
}

const std::string NO_ACCOUNT =
    "  **Error** No account info for transit gateway transit-gw found in controller";
const std::vector<std::string> GATEWAYS_ONLY = {"list_gateway_info"};
const std::vector<std::string> BOTH_LISTS = {"list_gateway_info", "list_accounts"};

INSTANTIATE_TEST_SUITE_P(
    Replies, TransitLookupFailure,
    ::testing::Values(
        LookupFailure{"gatewayListRefused",
                      {},
                      "wrong-cid",
                      "transit-gw",
                      "  **Error** Failed to get gateway info from controller",
                      GATEWAYS_ONLY},
        LookupFailure{"gatewayListReturnZero",
                      {{"list_gateway_info", reply(200, R"({"return": 0})")}},
                      GOOD_CID,
                      "transit-gw",
                      "  **Error** Failed to get gateway info from controller",
                      GATEWAYS_ONLY},
        LookupFailure{"gatewayNotListed",
                      {},
                      GOOD_CID,
                      "ghost-gw",
                      "  **Error** No account info for transit gateway ghost-gw found in controller",
                      GATEWAYS_ONLY},
        LookupFailure{"gatewayListNotJson",
                      {{"list_gateway_info", reply(200, "<html/>")}},
                      GOOD_CID,
                      "transit-gw",
                      NO_ACCOUNT,
                      GATEWAYS_ONLY},
        LookupFailure{"gatewayListHttpError",
                      {{"list_gateway_info", reply(500, "oops")}},
                      GOOD_CID,
                      "transit-gw",
                      NO_ACCOUNT,
                      GATEWAYS_ONLY},
        LookupFailure{"gatewayListWithoutReturn",
                      {{"list_gateway_info", reply(200, R"({"results": []})")}},
                      GOOD_CID,
                      "transit-gw",
                      NO_ACCOUNT,
                      GATEWAYS_ONLY},
        LookupFailure{"gatewayListWithoutResults",
                      {{"list_gateway_info", reply(200, R"({"return": true})")}},
                      GOOD_CID,
                      "transit-gw",
                      NO_ACCOUNT,
                      GATEWAYS_ONLY},
        LookupFailure{
            "recordWithoutName",
            {{"list_gateway_info", reply(200, R"({"return": true, "results": [{"vpc_id": "v:r"}]})")}},
            GOOD_CID,
            "transit-gw",
            NO_ACCOUNT,
            GATEWAYS_ONLY},
        LookupFailure{
            "matchWithoutVpcId",
            {{"list_gateway_info",
              reply(200,
                    R"({"return": true, "results": [{"gw_name": "transit-gw", "account_name": "a"}]})")}},
            GOOD_CID,
            "transit-gw",
            NO_ACCOUNT,
            GATEWAYS_ONLY},
        LookupFailure{
            "accountListRefused",
            {{"list_accounts", reply(200, R"({"return": false, "reason": "CID is invalid or expired."})")}},
            GOOD_CID,
            "transit-gw",
            "  **Error** Failed to get account info from controller",
            BOTH_LISTS},
        LookupFailure{"accountListNotJson",
                      {{"list_accounts", reply(200, "not json")}},
                      GOOD_CID,
                      "transit-gw",
                      "  **Error** Failed to identify Azure account info for acct-a",
                      BOTH_LISTS},
        LookupFailure{"accountListWithoutAccountList",
                      {{"list_accounts", reply(200, R"({"return": true, "results": {}})")}},
                      GOOD_CID,
                      "transit-gw",
                      "  **Error** Failed to identify Azure account info for acct-a",
                      BOTH_LISTS},
        LookupFailure{"matchingAccountWithoutTenant",
                      {{"list_accounts", reply(200, R"({"return": true, "results": {"account_list": [
                          {"account_name": "acct-a", "arm_subscription_id": "s", "arm_ad_client_id": "c"}]}})")}},
                      GOOD_CID,
                      "transit-gw",
                      "  **Error** Failed to identify Azure account info for acct-a",
                      BOTH_LISTS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerOpsTest, TransitLookupRaisesWhatItDoesNotGuard) {
  const std::vector<std::pair<std::map<std::string, azure::HttpResponse>, std::string>> cases = {
      // A "vpc_id" without ":" has no resource group.
      {{{"list_gateway_info",
         reply(200, R"({"return": true, "results": [{"gw_name": "transit-gw", "account_name": "acct-a",
                                                     "vpc_id": "myvnet"}]})")}},
       "vpc_id"},
      // The account list lacks the gateway's account.
      {{{"list_accounts", reply(200, R"({"return": true, "results": {"account_list": []}})")}},
       "index 0 out of range"},
  };
  for (const auto& [replies, inMessage] : cases) {
    overrideActions(replies);
    logs.clear();
    try {
      SwitchTraffic::getTransitVnet(CONTROLLER_URL, GOOD_CID, "transit-gw");
      ADD_FAILURE() << "no error raised";
    } catch (const LookupError& error) {
      EXPECT_NE(std::string(error.what()).find(inMessage), std::string::npos) << error.what();
    }
    EXPECT_EQ(logs.lines(), std::vector<std::string>{LOOKUP_LINE});
  }
}

class AttachSpokeDomainTest : public ControllerOpsTest {
 protected:
  void SetUp() override {
    ControllerOpsTest::SetUp();
    Globals::yaml = {{"configure_gw_name", true}, {"domain", "dev"}, {"spoke_gw_name", "spoke-gw"}};
  }
};

TEST_F(AttachSpokeDomainTest, AttachSendsThePayloadInItsOrderAndLogsTheStep) {
  SwitchTraffic::attach_spoke_domain(true);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"info|- Attach spoke-gw to domain dev"});
  EXPECT_EQ(receivedFieldNames(),
            (std::vector<std::vector<std::string>>{{"action", "CID", "domain_name", "attachment_name"}}));
  EXPECT_EQ(receivedActions(),
            std::vector<std::string>{"associate_attachment_to_multi_cloud_security_domain"});
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{"spoke-gw"});

  logs.clear();
  SwitchTraffic::attach_spoke_domain(false);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"info|- Detach spoke-gw from domain dev"});
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{});
}

TEST_F(AttachSpokeDomainTest, SkippedSilentlyWhenGatewayConfigurationIsOffOrNoDomain) {
  const std::vector<std::pair<std::string, Document>> cases = {
      {"configure_gw_name", false}, {"configure_gw_name", 0}, {"domain", nullptr}};
  for (const auto& [key, value] : cases) {
    SetUp();
    Globals::yaml[key] = value;
    SwitchTraffic::attach_spoke_domain(true);
    SwitchTraffic::attach_spoke_domain(false);
    EXPECT_TRUE(logs.lines().empty()) << key;
    EXPECT_TRUE(transport->requests().empty()) << key;
  }
}

TEST_F(AttachSpokeDomainTest, FollowsTheRunContextsDryRunNotTheClassFlag) {
  Globals::yaml["spoke_gw_name"] = "other-spoke";
  Globals::yaml["domain"] = "prod";
  Globals::setDryRun(true);
  SwitchTraffic::attach_spoke_domain(false);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"info|- Detach other-spoke from domain prod"});
  EXPECT_TRUE(transport->requests().empty());

  Globals::setDryRun(false);
  SwitchTraffic::DryRun = true;
  SwitchTraffic::attach_spoke_domain(false);
  EXPECT_EQ(controller->domainAttachments("prod"), std::vector<std::string>{});
}

TEST_F(AttachSpokeDomainTest, RaisesOnMissingOptionsAndRefusals) {
  for (const char* key : {"configure_gw_name", "domain", "spoke_gw_name"}) {
    SetUp();
    Globals::yaml.erase(key);
    EXPECT_THROW(SwitchTraffic::attach_spoke_domain(true), LookupError) << key;
    EXPECT_TRUE(transport->requests().empty()) << key;
  }
  SetUp();
  Globals::yaml["domain"] = "staging";
  try {
    SwitchTraffic::attach_spoke_domain(true);
    FAIL() << "no error raised";
  } catch (const ControllerError& error) {
    EXPECT_STREQ(error.what(), "Security domain staging does not exist.");
  }
}

TEST_F(ControllerOpsTest, CidNeverReachesTheLog) {
  Globals::yaml = {{"configure_gw_name", true}, {"domain", "staging"}, {"spoke_gw_name", "spoke-gw"}};
  useTransport(std::make_shared<ScriptedTransport>([](const azure::HttpRequest&) {
    return reply(200, R"({"return": false, "reason": "CID cid-7f3a9c2e51 rejected"})");
  }));
  SwitchTraffic::disableSnat(CONTROLLER_URL, GOOD_CID, "gw");
  SwitchTraffic::enableSingleIPSnat(CONTROLLER_URL, GOOD_CID, "gw");
  SwitchTraffic::getTransitVnet(CONTROLLER_URL, GOOD_CID, "gw");
  EXPECT_THROW(SwitchTraffic::attach_spoke_domain(true), ControllerError);
  ASSERT_GE(logs.lines().size(), 5u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(GOOD_CID), std::string::npos) << line;
}

}  // namespace
}  // namespace dm::testing
