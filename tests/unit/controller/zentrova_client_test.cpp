// The controller client over scripted transports: what it sends, and every way a reply can fail.
#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "dm/arm/zentrova.hpp"
#include "dm/core/errors.hpp"

namespace dm::testing {
namespace {

using arm::zentrova::decodeForm;
using arm::zentrova::encodeForm;
using arm::zentrova::FormFields;
using arm::zentrova::Zentrova;

std::shared_ptr<ScriptedTransport> answering(int status, const std::string& body) {
  return std::make_shared<ScriptedTransport>([=](const azure::HttpRequest&) { return reply(status, body); });
}

TEST(ZentrovaClient, SnatCallsPostTheActionCidAndGatewayAsAForm) {
  auto transport = answering(200, R"({"return": true, "results": "ok"})");
  Zentrova client(transport);
  client.disable_snat(CONTROLLER_URL, GOOD_CID, "gw one&two=3");
  client.enable_snat(CONTROLLER_URL, GOOD_CID, "gw-2");

  const auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, CONTROLLER_URL);
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "action=disable_snat&CID=cid-7f3a9c2e51&gw_name=gw%20one%26two%3D3");
  EXPECT_EQ(decodeForm(sent[1].body),
            (FormFields{{"action", "enable_snat"}, {"CID", GOOD_CID}, {"gw_name", "gw-2"}}));
}

TEST(ZentrovaClient, ListCallsSendTheirArgumentsAndLeaveReturnToTheCaller) {
  auto transport = answering(200, R"({"return": false, "reason": "CID is invalid or expired."})");
  Zentrova client(transport);
  const auto gateways = client.list_gateway_info(CONTROLLER_URL, GOOD_CID);
  const auto accounts = client.list_accounts(CONTROLLER_URL, GOOD_CID);

  EXPECT_EQ(gateways.json()["return"], false);
  EXPECT_EQ(accounts.status_code, 200);
  const auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      decodeForm(sent[0].body),
      (FormFields{{"action", "list_gateway_info"}, {"CID", GOOD_CID}, {"vpc_access_account_name", ""}}));
  EXPECT_EQ(decodeForm(sent[1].body),
            (FormFields{{"action", "list_accounts"}, {"CID", GOOD_CID}, {"iam_based", "false"}}));
}

TEST(ZentrovaClient, ListReplyThatIsNotJsonFailsOnlyWhenRead) {
  Zentrova client(answering(200, "<html>maintenance</html>"));
  const auto response = client.list_gateway_info(CONTROLLER_URL, GOOD_CID);
  EXPECT_EQ(response.text, "<html>maintenance</html>");
  EXPECT_THROW(response.json(), ControllerError);
}

TEST(ZentrovaClient, PostSendsThePayloadInItsKeyOrder) {
  auto transport = answering(200, R"({"return": true})");
  Zentrova client(transport);
  Document payload = Document::object();
  payload["zeta"] = "last-alphabetically";
  payload["CID"] = GOOD_CID;
  payload["alpha"] = "a b";
  payload["count"] = 3;
  client.zentrova_post(CONTROLLER_URL, payload);

  EXPECT_EQ(transport->sent().at(0).body, "zeta=last-alphabetically&CID=cid-7f3a9c2e51&alpha=a%20b&count=3");
  EXPECT_THROW(client.zentrova_post(CONTROLLER_URL, Document::array({"action"})), ControllerError);
}

// Each failure of a call that must succeed, for each such call: the error carries the reason and never the
// CID.
struct FailureCase {
  const char* name;
  int status;
  std::string body;
  std::string expected;  // what() contains this
  bool refused;          // the error says the request changed nothing
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class ZentrovaFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZentrovaFailure, RaisesAControllerErrorWithoutTheCid) {
  const auto& failure = GetParam();
  Zentrova client(answering(failure.status, failure.body));
  Document payload = {{"action", "associate_attachment_to_multi_cloud_security_domain"}, {"CID", GOOD_CID}};
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"disable_snat", [&] { client.disable_snat(CONTROLLER_URL, GOOD_CID, "gw"); }},
      {"enable_snat", [&] { client.enable_snat(CONTROLLER_URL, GOOD_CID, "gw"); }},
      {"zentrova_post", [&] { client.zentrova_post(CONTROLLER_URL, payload); }},
  };
  for (const auto& [call, run] : calls) {
    SCOPED_TRACE(call);
    try {
      run();
      ADD_FAILURE() << "no error raised";
    } catch (const ControllerError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(failure.expected), std::string::npos) << text;
      EXPECT_EQ(text.find(GOOD_CID), std::string::npos) << text;
      EXPECT_EQ(error.refused(), failure.refused);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ZentrovaFailure,
    ::testing::Values(
        FailureCase{"refused", 200, R"({"return": false, "reason": "Gateway gw does not exist."})",
                    "Gateway gw does not exist.", true},
        FailureCase{"refusedWithoutReason", 200, R"({"return": false})", "without a reason", true},
        FailureCase{"reasonEchoesCid", 200, R"({"return": false, "reason": "CID cid-7f3a9c2e51 expired"})",
                    "CID *** expired", true},
        FailureCase{"notJson", 200, "<html>502 Bad Gateway</html>", "is not JSON", false},
        FailureCase{"noReturnFlag", 200, R"({"results": "done"})", "no \"return\" flag", false},
        FailureCase{"returnNotABoolean", 200, R"({"return": "true"})", "no \"return\" flag", false},
        FailureCase{"httpClientError", 403, R"({"return": false, "reason": "forbidden"})", "HTTP 403 to ",
                    true},
        FailureCase{"httpErrorWithReason", 500, R"({"return": false, "reason": "internal"})", "HTTP 500 to ",
                    false},
        FailureCase{"httpErrorHtml", 502, "<html>bad gateway</html>", "HTTP 502", false},
        FailureCase{"redirect", 302, "", "HTTP 302", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZentrovaClient, HttpErrorOnAListCallIsAControllerError) {
  Zentrova client(answering(503, "busy"));
  EXPECT_THROW(client.list_gateway_info(CONTROLLER_URL, GOOD_CID), ControllerError);
  EXPECT_THROW(client.list_accounts(CONTROLLER_URL, GOOD_CID), ControllerError);
}

TEST(ZentrovaClient, NoReplyIsAControllerErrorNamingTheCauseButNotTheCid) {
  auto transport = std::make_shared<ScriptedTransport>([](const azure::HttpRequest&) -> azure::HttpResponse {
    throw azure::TransportError("Failed to connect to controller.test port 443: Connection refused");
  });
  Zentrova client(transport);
  try {
    client.enable_snat(CONTROLLER_URL, GOOD_CID, "gw");
    FAIL() << "no error raised";
  } catch (const ControllerError& error) {
    EXPECT_STREQ(
        error.what(),
        "controller request enable_snat got no reply: Failed to connect to controller.test port 443: "
        "Connection refused");
    EXPECT_FALSE(error.refused()) << "without a reply the request may have been carried out";
  }
  EXPECT_THROW(client.list_accounts(CONTROLLER_URL, GOOD_CID), ControllerError);
}

TEST(ZentrovaClient, ControllerThatNeverAnswersEndsInAnErrorAfterTheTimeOut) {
  Zentrova client(std::make_shared<SilentPeerTransport>(std::chrono::milliseconds(50)));
  EXPECT_THROW(client.disable_snat(CONTROLLER_URL, GOOD_CID, "gw"), ControllerError);
  EXPECT_THROW(client.list_gateway_info(CONTROLLER_URL, GOOD_CID), ControllerError);
}

TEST(ZentrovaClient, PlainHttpEndpointIsRefusedBeforeTheCidIsSent) {
  auto transport = answering(200, R"({"return": true})");
  Zentrova client(transport);
  EXPECT_THROW(client.disable_snat("http://controller.test/v2/api", GOOD_CID, "gw"), ControllerError);
  EXPECT_THROW(client.list_accounts("", GOOD_CID), ControllerError);
  EXPECT_TRUE(transport->sent().empty());
  try {
    client.disable_snat("http://controller.test/v2/api", GOOD_CID, "gw");
  } catch (const ControllerError& error) {
    EXPECT_TRUE(error.refused()) << "a request never sent changed nothing";
  }
}

TEST(FormEncoding, DecodesWhatBrowsersAndCurlSend) {
  const std::vector<std::pair<std::string, FormFields>> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"name=x+y&v=%26%3D%2B", {{"name", "x y"}, {"v", "&=+"}}},
      {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"", {}},
      {"k=v=w", {{"k", "v=w"}}},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(decodeForm(body), expected) << body;
  }
  const FormFields awkward = {{"CID", "a+b/c=d&e f%"}, {"name", "\xc3\xa9t\xc3\xa9"}};
  EXPECT_EQ(decodeForm(encodeForm(awkward)), awkward);
}

}  // namespace
}  // namespace dm::testing
