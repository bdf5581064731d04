#include "controller_fixture.hpp"

#include <condition_variable>

#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/globals.hpp"

namespace dm::testing {

Document sampleControllerSection() {
  return Document::parse(R"({
    "CID": "cid-7f3a9c2e51",
    "gateways": [
      {"gw_name": "spoke-gw", "account_name": "acct-a", "vpc_id": "spoke-vnet:spoke-rg"},
      {"gw_name": "transit-gw", "account_name": "acct-a", "vpc_id": "myvnet:myrg", "snat_mode": "single_ip"},
      {"gw_name": "transit-b", "account_name": "acct-b", "vpc_id": "othervnet:otherrg"},
      {"gw_name": "other-spoke", "account_name": "acct-b", "vpc_id": "other:rg"}
    ],
    "accounts": [
      {"account_name": "acct-b", "arm_subscription_id": "sub-b", "arm_ad_client_id": "client-b",
       "arm_ad_tenant_id": "tenant-b"},
      {"account_name": "acct-a", "arm_subscription_id": "sub-a", "arm_ad_client_id": "client-a",
       "arm_ad_tenant_id": "tenant-a"}
    ],
    "security_domains": [{"name": "prod", "attachments": ["other-spoke"]}, {"name": "dev"}]
  })");
}

azure::HttpResponse ScriptedTransport::send(const azure::HttpRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(request);
  }
  return reply_(request);
}

std::vector<azure::HttpRequest> ScriptedTransport::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

azure::HttpResponse reply(int status, const std::string& body) {
  azure::HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

azure::HttpResponse SilentPeerTransport::send(const azure::HttpRequest&) {
  std::mutex mutex;
  std::condition_variable neverNotified;
  std::unique_lock<std::mutex> lock(mutex);
  neverNotified.wait_for(lock, timeout_);
  throw azure::TransportError("Operation timed out after " + std::to_string(timeout_.count()) +
                              " milliseconds with 0 bytes received");
}

void ControllerTest::SetUp() {
  controller = sim::SimController::fromJson(sampleControllerSection());
  handler = std::make_shared<sim::ControllerHandler>(controller);
  transport = std::make_shared<sim::InProcessTransport>();
  transport->route(CONTROLLER_HOST, handler);
  arm::zentrova::Zentrova::setCurrent(std::make_shared<arm::zentrova::Zentrova>(transport));
  arm::pivotlane::SwitchTraffic::DryRun = false;
  arm::res::Globals::setDryRun(false);
  arm::res::Globals::CID = GOOD_CID;
  arm::res::Globals::api_ep_url = CONTROLLER_URL;
  arm::res::Globals::yaml = Document::object();
}

void ControllerTest::TearDown() {
  arm::zentrova::Zentrova::setCurrent(nullptr);
  arm::pivotlane::SwitchTraffic::DryRun = false;
  arm::res::Globals::setDryRun(false);
  arm::res::Globals::CID.clear();
  arm::res::Globals::api_ep_url.clear();
  arm::res::Globals::yaml = Document::object();
}

void ControllerTest::useTransport(std::shared_ptr<azure::HttpTransport> other) {
  arm::zentrova::Zentrova::setCurrent(std::make_shared<arm::zentrova::Zentrova>(std::move(other)));
}

std::shared_ptr<ScriptedTransport> ControllerTest::overrideActions(
    std::map<std::string, azure::HttpResponse> replies) {
  auto scripted = std::make_shared<ScriptedTransport>([this, replies](const azure::HttpRequest& request) {
    for (const auto& [key, value] : arm::zentrova::decodeForm(request.body)) {
      if (key != "action") continue;
      if (auto found = replies.find(value); found != replies.end()) return found->second;
    }
    return transport->send(request);
  });
  useTransport(scripted);
  return scripted;
}

std::vector<std::vector<std::string>> ControllerTest::receivedFieldNames() const {
  std::vector<std::vector<std::string>> names;
  for (const auto& form : handler->received()) {
    names.emplace_back();
    for (const auto& field : form) names.back().push_back(field.first);
  }
  return names;
}

std::vector<std::string> ControllerTest::receivedActions() const {
  std::vector<std::string> actions;
  for (const auto& form : handler->received()) {
    for (const auto& [key, value] : form) {
      if (key == "action") actions.push_back(value);
    }
  }
  return actions;
}

}  // namespace dm::testing
