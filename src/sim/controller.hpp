#pragma once
// The simulated network controller: gateways, accounts and security domains, and the rules of the actions
// the switching stage sends. Thread-safe. It knows nothing of HTTP: ControllerHandler
// (controller_handler.hpp) is its door, served in-process by InProcessTransport and over HTTPS by dm-armsim.
//
// Topology section "controller" (everything but "CID" may be left out):
//   {"CID": "<access identifier>",
//    "gateways": [{"gw_name": "spoke-gw", "account_name": "acct", "vpc_id": "<VNet name>:<resource group>",
//                  "snat_mode": "disabled" | "single_ip"}],
//    "accounts": [{"account_name": "acct", "arm_subscription_id": "...", "arm_ad_client_id": "...",
//                  "arm_ad_tenant_id": "..."}],
//    "security_domains": [{"name": "prod", "attachments": ["spoke-gw"]}]}
// Gateway and account records keep any other members they were given and hand them back in the lists.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::sim {

inline constexpr const char* SNAT_DISABLED = "disabled";
inline constexpr const char* SNAT_SINGLE_IP = "single_ip";

/// The controller refused an action; what() is the reason it gives.
class ControllerRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SimController {
 public:
  /// An empty controller that accepts `cid` only.
  explicit SimController(std::string cid);

  /// A controller from a "controller" section. Throws ConfigError naming the member that is wrong.
  static std::shared_ptr<SimController> fromJson(const Document& section);
  /// The controller of a topology document's "controller" section; nullptr when there is none.
  static std::shared_ptr<SimController> fromTopology(const Document& topology);
  /// fromTopology() of a topology file. Throws ConfigError when it cannot be read or is not JSON.
  static std::shared_ptr<SimController> fromTopologyFile(const std::string& path);
  /// The state as a "controller" section (fromJson(toJson()) gives the same controller).
  Document toJson() const;

  /// True when `cid` is the access identifier this controller accepts.
  bool acceptsCid(const std::string& cid) const;

  /// Adds a gateway record ("gw_name", "account_name", "vpc_id"; "snat_mode" defaults to disabled).
  /// Throws ControllerRefusal when the name is taken or a member is missing.
  void addGateway(Document gateway);
  /// Adds an account record ("account_name", "arm_subscription_id", ...). Throws ControllerRefusal when
  /// taken.
  void addAccount(Document account);
  /// Adds an empty security domain. Throws ControllerRefusal when it exists.
  void addSecurityDomain(const std::string& name);

  /// Gateway records in the order they were added, those of `accountName` only when it is not empty.
  Document listGateways(const std::string& accountName = "") const;
  /// Account records in the order they were added.
  Document listAccounts() const;
  /// The gateway record named `name`, or nullopt.
  std::optional<Document> gateway(const std::string& name) const;
  /// The attachments of domain `name`, or nullopt when there is no such domain.
  std::optional<std::vector<std::string>> domainAttachments(const std::string& name) const;

  /// Sets the gateway's SNAT mode. Throws ControllerRefusal for a gateway it does not know.
  void setSnatMode(const std::string& gwName, const std::string& mode);
  /// Attaches gateway `attachment` to `domain`. Throws ControllerRefusal for an unknown domain or gateway, or
  /// an attachment that is already in a domain.
  void attach(const std::string& domain, const std::string& attachment);
  /// Detaches `attachment` from `domain`. Throws ControllerRefusal for an unknown domain or an attachment
  /// that is not in it.
  void detach(const std::string& domain, const std::string& attachment);

 private:
  struct Domain {
    std::string name;
    std::vector<std::string> attachments;
  };
  Document* findGateway(const std::string& name);
  const Document* findGateway(const std::string& name) const;
  Domain* findDomain(const std::string& name);

  mutable std::mutex mutex_;
  std::string cid_;
  std::vector<Document> gateways_;
  std::vector<Document> accounts_;
  std::vector<Domain> domains_;
};

}  // namespace dm::sim
