// The simulated controller through the real client: its actions, its refusals, its loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "controller_fixture.hpp"
#include "dm/core/errors.hpp"

namespace dm::testing {
namespace {

using arm::zentrova::Zentrova;

class SimControllerTest : public ControllerTest {
 protected:
  Zentrova& client() { return Zentrova::current(); }

  /// The reason of the ControllerError `call` raises ("" when it raises none).
  static std::string reasonOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const ControllerError& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(SimControllerTest, WrongCidIsRefusedForEveryActionAndChangesNothing) {
  const std::string bad = "not-the-cid";
  const Document before = controller->toJson();
  const Document gateways = client().list_gateway_info(CONTROLLER_URL, bad).json();
  EXPECT_EQ(gateways, Document::parse(R"({"return": false, "reason": "CID is invalid or expired."})"));
  EXPECT_EQ(client().list_accounts(CONTROLLER_URL, bad).json()["return"], false);
  EXPECT_EQ(client().list_accounts(CONTROLLER_URL, "").json()["return"], false);

  const std::vector<std::function<void()>> changes = {
      [&] { client().enable_snat(CONTROLLER_URL, bad, "spoke-gw"); },
      [&] { client().disable_snat(CONTROLLER_URL, bad, "transit-gw"); },
      [&] {
        client().zentrova_post(CONTROLLER_URL,
                               {{"action", "associate_attachment_to_multi_cloud_security_domain"},
                                {"CID", bad},
                                {"domain_name", "dev"},
                                {"attachment_name", "spoke-gw"}});
      },
  };
  for (const auto& change : changes) EXPECT_EQ(reasonOf(change), "CID is invalid or expired.");
  EXPECT_EQ(controller->toJson(), before);
}

TEST_F(SimControllerTest, ListsGatewaysInOrderOptionallyOfOneAccount) {
  const Document all = client().list_gateway_info(CONTROLLER_URL, GOOD_CID).json();
  ASSERT_EQ(all["return"], true);
  ASSERT_EQ(all["results"].size(), 4u);
  EXPECT_EQ(all["results"][1]["gw_name"], "transit-gw");
  EXPECT_EQ(all["results"][1]["vpc_id"], "myvnet:myrg");
  EXPECT_EQ(all["results"][1]["snat_mode"], "single_ip");
  EXPECT_EQ(all["results"][0]["snat_mode"], "disabled");

  const Document ofB = client().list_gateway_info(CONTROLLER_URL, GOOD_CID, "acct-b").json();
  std::vector<std::string> names;
  for (const auto& gateway : ofB["results"]) names.push_back(gateway["vpc_id"]);
  EXPECT_EQ(names, (std::vector<std::string>{"othervnet:otherrg", "other:rg"}));
}

TEST_F(SimControllerTest, ListsAccountsUnderAccountList) {
  const Document body = client().list_accounts(CONTROLLER_URL, GOOD_CID).json();
  ASSERT_EQ(body["return"], true);
  const Document& accounts = body["results"]["account_list"];
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1], Document::parse(R"({"account_name": "acct-a", "arm_subscription_id": "sub-a",
      "arm_ad_client_id": "client-a", "arm_ad_tenant_id": "tenant-a"})"));
}

TEST_F(SimControllerTest, SnatCallsChangeTheGatewayMode) {
  client().enable_snat(CONTROLLER_URL, GOOD_CID, "spoke-gw");
  EXPECT_EQ(controller->gateway("spoke-gw")->at("snat_mode"), "single_ip");
  client().disable_snat(CONTROLLER_URL, GOOD_CID, "spoke-gw");
  EXPECT_EQ(controller->gateway("spoke-gw")->at("snat_mode"), "disabled");
  // Both answer for a gateway already in the asked mode.
  client().disable_snat(CONTROLLER_URL, GOOD_CID, "spoke-gw");
  EXPECT_EQ(controller->gateway("spoke-gw")->at("snat_mode"), "disabled");
}

TEST_F(SimControllerTest, RefusalsCarryTheControllersReason) {
  const auto post = [&](const std::string& action, const std::string& domain, const std::string& attachment) {
    return [=, this] {
      Document payload = {{"action", action}, {"CID", GOOD_CID}};
      if (!domain.empty()) payload["domain_name"] = domain;
      if (!attachment.empty()) payload["attachment_name"] = attachment;
      client().zentrova_post(CONTROLLER_URL, payload);
    };
  };
  const std::string attach = "associate_attachment_to_multi_cloud_security_domain";
  const std::string detach = "disassociate_attachment_from_multi_cloud_security_domain";
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { client().enable_snat(CONTROLLER_URL, GOOD_CID, "nope-gw"); }, "Gateway nope-gw does not exist."},
      {[&] { client().disable_snat(CONTROLLER_URL, GOOD_CID, ""); }, "Missing required parameter: gw_name."},
      {post(attach, "staging", "spoke-gw"), "Security domain staging does not exist."},
      {post(attach, "dev", "ghost-gw"), "Attachment ghost-gw does not exist."},
      {post(attach, "dev", "other-spoke"), "Attachment other-spoke is already in security domain prod."},
      {post(attach, "dev", ""), "Missing required parameter: attachment_name."},
      {post(detach, "", "spoke-gw"), "Missing required parameter: domain_name."},
      {post(detach, "prod", "spoke-gw"), "Attachment spoke-gw is not in security domain prod."},
      {post("reboot_controller", "", ""), "Unknown action: reboot_controller."},
      {post("", "", ""), "Missing action."},
  };
  for (const auto& [call, reason] : cases) EXPECT_EQ(reasonOf(call), reason);
  EXPECT_EQ(controller->domainAttachments("prod"), std::vector<std::string>{"other-spoke"});
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{});
}

TEST_F(SimControllerTest, AttachThenDetachMovesTheGatewayInAndOut) {
  const Document attach = {{"action", "associate_attachment_to_multi_cloud_security_domain"},
                           {"CID", GOOD_CID},
                           {"domain_name", "dev"},
                           {"attachment_name", "spoke-gw"}};
  client().zentrova_post(CONTROLLER_URL, attach);
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{"spoke-gw"});
  Document detach = attach;
  detach["action"] = "disassociate_attachment_from_multi_cloud_security_domain";
  client().zentrova_post(CONTROLLER_URL, detach);
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{});
}

TEST_F(SimControllerTest, AnswersOnlyFormPosts) {
  azure::HttpRequest get{"GET", CONTROLLER_URL, {}, ""};
  EXPECT_EQ(handler->handle(get).status, 405);
  azure::HttpRequest json{
      "POST", CONTROLLER_URL, {{"Content-Type", "application/json"}}, R"({"action":"x"})"};
  EXPECT_EQ(handler->handle(json).status, 415);
  azure::HttpRequest form{"POST",
                          CONTROLLER_URL,
                          {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                          "action=enable_snat&CID=cid-7f3a9c2e51&gw_name=spoke-gw"};
  const auto response = handler->handle(form);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(Document::parse(response.body)["return"], true);
}

TEST_F(SimControllerTest, RecordsFormsWithTheCidMasked) {
  client().list_accounts(CONTROLLER_URL, GOOD_CID);
  const auto received = handler->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0],
            (arm::zentrova::FormFields{{"action", "list_accounts"}, {"CID", "***"}, {"iam_based", "false"}}));
}

TEST(SimControllerLoader, TopologyWithoutControllerSectionHasNoController) {
  EXPECT_EQ(sim::SimController::fromTopology(Document::parse(R"({"resources": []})")), nullptr);
}

TEST(SimControllerLoader, StateRoundTripsThroughItsSection) {
  auto controller = sim::SimController::fromJson(sampleControllerSection());
  controller->setSnatMode("spoke-gw", sim::SNAT_SINGLE_IP);
  controller->attach("dev", "spoke-gw");
  const Document saved = controller->toJson();
  EXPECT_EQ(sim::SimController::fromJson(saved)->toJson(), saved);
  EXPECT_EQ(saved["gateways"][0]["snat_mode"], "single_ip");
  EXPECT_EQ(saved["security_domains"][1]["attachments"], Document::array({"spoke-gw"}));
}

TEST(SimControllerLoader, ReadsTheSectionOfATopologyFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("controller-topology-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path);
    out << Document{{"resources", Document::array()}, {"controller", sampleControllerSection()}}.dump();
  }
  auto controller = sim::SimController::fromTopologyFile(path.string());
  std::filesystem::remove(path);
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(controller->acceptsCid(GOOD_CID));
  EXPECT_EQ(controller->listGateways().size(), 4u);
  EXPECT_THROW(sim::SimController::fromTopologyFile(path.string()), ConfigError);
}

TEST(SimControllerLoader, RefusesMalformedSectionsNamingTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "must be a map"},
      {R"({})", "\"CID\" must be a non-empty text"},
      {R"({"CID": "c", "gateways": {}})", "\"gateways\" must be a list"},
      {R"({"CID": "c", "gateways": [{"gw_name": "g", "account_name": "a"}]})",
       "gateway g needs a non-empty text \"vpc_id\""},
      {R"({"CID": "c", "gateways": [{"gw_name": "g", "account_name": "a", "vpc_id": "v:r", "snat_mode": "on"}]})",
       "\"snat_mode\" must be"},
      {R"({"CID": "c", "gateways": [{"gw_name": "g", "account_name": "a", "vpc_id": "v:r"},
                                    {"gw_name": "g", "account_name": "b", "vpc_id": "w:r"}]})",
       "gateway g already exists"},
      {R"({"CID": "c", "accounts": [{"account_name": "a"}, {"account_name": "a"}]})",
       "account a already exists"},
      {R"({"CID": "c", "security_domains": [{"name": "d", "attachments": ["ghost"]}]})",
       "Attachment ghost does not exist."},
  };
  for (const auto& [section, expected] : cases) {
    try {
      sim::SimController::fromJson(Document::parse(section));
      ADD_FAILURE() << "accepted " << section;
    } catch (const ConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace dm::testing
