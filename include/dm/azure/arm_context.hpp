#pragma once
// Where Azure clients connect: the cloud's endpoints and the transport that carries requests.
//
// This is the process-wide factory behind `NetworkManagementClient(credential, subscriptionId)` and its
// siblings: production uses the public cloud over libcurl; tests install an in-process transport into
// the simulated cloud; the driver points it at dm-armsim or a sovereign cloud.
//
// Process-wide: the one ArmContext. Its members are safe from several threads, and so is the default
// transport (a pool of curl handles); clients opened on it may run on several threads at once. A change
// of environment or transport reaches clients opened afterwards.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

struct DM_API ArmEnvironment {
  std::string resourceManager = "https://management.azure.com";
  std::string authorityHost = "https://login.microsoftonline.com";
  /// CA bundle for TLS verification (empty: the system store). Verification is never turned off.
  std::string caFile;

  static ArmEnvironment publicCloud();
  static ArmEnvironment chinaCloud();
  static ArmEnvironment usGovernmentCloud();
  /// "AzureCloud"/"public", "AzureChinaCloud"/"china" or "AzureUSGovernment"/"usgov" (any case); throws
  /// ConfigError for any other name.
  static ArmEnvironment named(const std::string& name);
  /// scope for tokens: resourceManager + "/.default"
  std::string scope() const;
};

class DM_API ArmContext {
 public:
  /// The process-wide context; defaults to the public cloud over libcurl with retries.
  static ArmContext& current();

  const ArmEnvironment& environment() const { return environment_; }
  /// The transport for Resource Manager and token requests (shared, created lazily).
  std::shared_ptr<HttpTransport> transport();

  /// Replaces the environment; the default transport is rebuilt on next use.
  void setEnvironment(ArmEnvironment environment);
  /// Installs a transport (tests: in-process simulator). nullptr restores the default.
  void setTransport(std::shared_ptr<HttpTransport> transport);

 private:
  mutable std::mutex mutex_;
  ArmEnvironment environment_;
  std::shared_ptr<HttpTransport> transport_;
  bool installed_ = false;  // transport_ was set by setTransport, not built for the environment
};

}  // namespace dm::azure
