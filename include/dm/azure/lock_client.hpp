#pragma once
// Azure management locks at resource level (Microsoft.Authorization/locks, api-version 2020-05-01).
#include <memory>
#include <string>
#include <vector>

#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/models.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

inline constexpr const char* LOCKS_API_VERSION = "2020-05-01";

class DM_API ManagementLocksOperations {
 public:
  ManagementLocksOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId);
  /// Every lock that applies to the resource (its own and inherited ones), all pages.
  std::vector<ManagementLockObject> list_at_resource_level(const std::string& resourceGroup,
                                                           const std::string& resourceProviderNamespace,
                                                           const std::string& parentResourcePath,
                                                           const std::string& resourceType,
                                                           const std::string& resourceName);
  void delete_at_resource_level(const std::string& resourceGroup, const std::string& resourceProviderNamespace,
                                const std::string& parentResourcePath, const std::string& resourceType,
                                const std::string& resourceName, const std::string& lockName);

 private:
  std::shared_ptr<ArmPipeline> pipeline_;
  std::string subscriptionId_;
};

class DM_API ManagementLockClient {
 public:
  ManagementLockClient(std::shared_ptr<TokenCredential> credential, const std::string& subscriptionId);
  ManagementLockClient(std::shared_ptr<ArmPipeline> pipeline, const std::string& subscriptionId);
  ManagementLocksOperations management_locks;
};

}  // namespace dm::azure
