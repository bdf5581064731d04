// The controller client over real HTTPS: the simulated controller served on 127.0.0.1, TLS verified against
// the test CA, and a peer that accepts connections but never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "controller_fixture.hpp"
#include "dm/arm/pivotlane.hpp"
#include "dm/arm/res/globals.hpp"
#include "dm/core/errors.hpp"
#include "sim/certs.hpp"
#include "sim/https_server.hpp"
#include "support/log_capture.hpp"

namespace dm::testing {
namespace {

using arm::pivotlane::SwitchTraffic;
using arm::res::Globals;
using arm::zentrova::Zentrova;
using arm::zentrova::ZentrovaOptions;

std::filesystem::path certDir() {
  return std::filesystem::temp_directory_path() / ("dm-controller-certs-" + std::to_string(::getpid()));
}

/// Listens on 127.0.0.1 (any free port), accepts connections and never sends a byte; stops with the object.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) > 0) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client >= 0) accepted_.push_back(client);
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int client : accepted_) ::close(client);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

class ControllerHttpsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    certs = sim::ensureCertificates(certDir());
    auto router = std::make_shared<sim::PathRouter>();
    router->mount("/v2/api", handler);
    server = std::make_unique<sim::HttpsServer>(certs, router);
    server->start(0);
    url = server->baseUrl() + "/v2/api";
    ZentrovaOptions options;
    options.caFile = certs.caFile;
    options.connectTimeout = std::chrono::milliseconds(2'000);
    options.totalTimeout = std::chrono::milliseconds(10'000);
    Zentrova::setCurrent(std::make_shared<Zentrova>(options));
    Globals::api_ep_url = url;
  }
  void TearDown() override {
    // The client's kept-alive connection closes with it, so the server stops at once.
    Zentrova::setCurrent(nullptr);
    server->stop();
    ControllerTest::TearDown();
  }

  sim::CertFiles certs;
  std::unique_ptr<sim::HttpsServer> server;
  std::string url;
  LogCapture logs;
};

TEST_F(ControllerHttpsTest, SnatAndDomainOperationsWorkOverHttps) {
  SwitchTraffic::disableSnat(url, GOOD_CID, "transit-gw");
  SwitchTraffic::enableSingleIPSnat(url, GOOD_CID, "spoke-gw");
  Globals::yaml = {{"configure_gw_name", true}, {"domain", "dev"}, {"spoke_gw_name", "spoke-gw"}};
  SwitchTraffic::attach_spoke_domain(true);
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{"spoke-gw"});
  SwitchTraffic::attach_spoke_domain(false);

  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "info|- Disable gw transit-gw SNAT", "info|  Done",
                "info|- Enable Single IP SNAT on spoke-gw", "info|  Done Single IP SNAT on spoke-gw",
                "info|- Attach spoke-gw to domain dev", "info|- Detach spoke-gw from domain dev"}));
  EXPECT_EQ(controller->gateway("transit-gw")->at("snat_mode"), "disabled");
  EXPECT_EQ(controller->gateway("spoke-gw")->at("snat_mode"), "single_ip");
  EXPECT_EQ(controller->domainAttachments("dev"), std::vector<std::string>{});
  EXPECT_EQ(receivedFieldNames().back(),
            (std::vector<std::string>{"action", "CID", "domain_name", "attachment_name"}));
}

TEST_F(ControllerHttpsTest, GatewayAndAccountListsAndRefusalsComeOverHttps) {
  const Document gateways = Zentrova::current().list_gateway_info(url, GOOD_CID).json();
  EXPECT_EQ(gateways["results"].size(), 4u);
  const Document refused = Zentrova::current().list_accounts(url, "wrong").json();
  EXPECT_EQ(refused["reason"], "CID is invalid or expired.");
  SwitchTraffic::getTransitVnet(url, "wrong", "transit-gw");
  EXPECT_EQ(logs.lines().back(), "error|  **Error** Failed to get gateway info from controller");
}

TEST_F(ControllerHttpsTest, CertificateOfAnUntrustedAuthorityIsRefused) {
  Zentrova untrusting(ZentrovaOptions{});
  EXPECT_THROW(untrusting.disable_snat(url, GOOD_CID, "transit-gw"), ControllerError);
  EXPECT_EQ(controller->gateway("transit-gw")->at("snat_mode"), "single_ip");
  EXPECT_TRUE(handler->received().empty());
}

TEST(ControllerSilentPeer, ControllerThatNeverAnswersTimesOutInsteadOfHanging) {
  SilentListener listener;
  ZentrovaOptions options;
  options.connectTimeout = std::chrono::milliseconds(1'000);
  options.totalTimeout = std::chrono::milliseconds(300);
  auto client = std::make_shared<Zentrova>(options);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/v2/api";
  try {
    client->enable_snat(url, GOOD_CID, "gw");
    FAIL() << "no error raised";
  } catch (const ControllerError& error) {
    EXPECT_NE(std::string(error.what()).find("controller request enable_snat got no reply"),
              std::string::npos)
        << error.what();
    EXPECT_EQ(std::string(error.what()).find(GOOD_CID), std::string::npos);
  }

  LogCapture logs;
  Zentrova::setCurrent(client);
  SwitchTraffic::DryRun = false;
  SwitchTraffic::disableSnat(url, GOOD_CID, "gw");
  Zentrova::setCurrent(nullptr);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(
      logs.lines()[1].rfind("error|  **Error** Failed to disable SNAT on gateway gw. controller request", 0),
      0u);
}

}  // namespace
}  // namespace dm::testing
