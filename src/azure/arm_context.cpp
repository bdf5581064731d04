/*
 * Holds the process-wide Resource Manager settings: a cloud environment chosen by preset or name,
 * and one HTTP transport that callers share. transport() builds the transport from the current
 * environment on first use, and setEnvironment drops a built one so the next call rebuilds it. A
 * transport installed with setTransport survives environment changes. One mutex guards the
 * environment, the transport and the installed flag.
 */
#include "dm/azure/arm_context.hpp"

#include "azure/default_transport.hpp"
#include "dm/core/document.hpp"
#include "dm/core/errors.hpp"

namespace dm::azure {

ArmEnvironment ArmEnvironment::publicCloud() { return ArmEnvironment{}; }

ArmEnvironment ArmEnvironment::chinaCloud() {
  ArmEnvironment environment;
  environment.resourceManager = "https://management.chinacloudapi.cn";
  environment.authorityHost = "https://login.chinacloudapi.cn";
  return environment;
}

ArmEnvironment ArmEnvironment::usGovernmentCloud() {
  ArmEnvironment environment;
  environment.resourceManager = "https://management.usgovcloudapi.net";
  environment.authorityHost = "https://login.microsoftonline.us";
  return environment;
}

ArmEnvironment ArmEnvironment::named(const std::string& name) {
  // Names compare case-insensitively, so "AzureChinaCloud" and "china" pick the same preset; any
  // other name throws.
  const std::string key = toLower(name);
  if (key == "azurecloud" || key == "public") return publicCloud();
  if (key == "azurechinacloud" || key == "china") return chinaCloud();
  if (key == "azureusgovernment" || key == "usgov") return usGovernmentCloud();
  throw ConfigError("unknown Azure cloud '" + name +
                    "' (expected AzureCloud, AzureChinaCloud or AzureUSGovernment)");
}

std::string ArmEnvironment::scope() const {
  std::string base = resourceManager;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/.default";
}

ArmContext& ArmContext::current() {
  static ArmContext context;
  return context;
}

std::shared_ptr<HttpTransport> ArmContext::transport() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!transport_) {
    transport_ = makeDefaultTransport(environment_);
    installed_ = false;
  }
  return transport_;
}

void ArmContext::setEnvironment(ArmEnvironment environment) {
  std::lock_guard<std::mutex> lock(mutex_);
  environment_ = std::move(environment);
  // A transport built for the old environment may carry its CA file; an installed one stays.
  if (!installed_) transport_.reset();
}

void ArmContext::setTransport(std::shared_ptr<HttpTransport> transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Installing nullptr clears the flag, so the next transport() call builds a default transport
  // again.
  installed_ = transport != nullptr;
  transport_ = std::move(transport);
}

}  // namespace dm::azure
