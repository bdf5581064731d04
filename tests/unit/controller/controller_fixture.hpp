#pragma once
// A simulated controller served in-process, installed as the process-wide controller client, and transports
// that misbehave in the ways a real controller connection can.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dm/arm/zentrova.hpp"
#include "sim/controller_handler.hpp"

namespace dm::testing {

inline constexpr const char* CONTROLLER_HOST = "controller.test";
inline constexpr const char* CONTROLLER_URL = "https://controller.test/v2/api";
inline constexpr const char* GOOD_CID = "cid-7f3a9c2e51";

/// A controller with the accounts "acct-b" then "acct-a", four gateways ("spoke-gw", "transit-gw" of acct-a
/// in myvnet:myrg, "transit-b", "other-spoke") and the security domains "prod" (holding "other-spoke") and
/// "dev".
Document sampleControllerSection();

/// Hands every request to `reply` and records it.
class ScriptedTransport : public azure::HttpTransport {
 public:
  using Reply = std::function<azure::HttpResponse(const azure::HttpRequest&)>;
  explicit ScriptedTransport(Reply reply) : reply_(std::move(reply)) {}
  azure::HttpResponse send(const azure::HttpRequest& request) override;
  std::vector<azure::HttpRequest> sent() const;

 private:
  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<azure::HttpRequest> sent_;
};

/// A reply of `status` with `body`.
azure::HttpResponse reply(int status, const std::string& body);

/// A transport whose peer never answers: it waits for its time-out, then gives up as a real transport does.
class SilentPeerTransport : public azure::HttpTransport {
 public:
  explicit SilentPeerTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  azure::HttpResponse send(const azure::HttpRequest& request) override;

 private:
  std::chrono::milliseconds timeout_;
};

/// The simulated controller behind an in-process transport, installed as Zentrova::current() for the test;
/// DryRun flags and the run context are reset before and after.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Replaces the installed client by one over `transport`.
  void useTransport(std::shared_ptr<azure::HttpTransport> transport);
  /// Installs a client whose requests go to the simulated controller, except those of the actions in
  /// `replies`, which get the reply given there. Returns the transport (it records every request).
  std::shared_ptr<ScriptedTransport> overrideActions(std::map<std::string, azure::HttpResponse> replies);
  /// Forms the simulated controller received (CID masked), as lists of field names.
  std::vector<std::vector<std::string>> receivedFieldNames() const;
  /// Actions the simulated controller received, in order.
  std::vector<std::string> receivedActions() const;

  std::shared_ptr<sim::SimController> controller;
  std::shared_ptr<sim::ControllerHandler> handler;
  std::shared_ptr<sim::InProcessTransport> transport;
};

}  // namespace dm::testing
