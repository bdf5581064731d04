#include "dm/azure/lock_client.hpp"

#include "dm/azure/http.hpp"

namespace dm::azure {

namespace {

// The resource's own path below the subscription; an empty parent path adds no segment, so the URL
// carries no "//" that a proxy might fold.
std::string resourceLocksPath(const std::string& subscriptionId, const std::string& resourceGroup,
                              const std::string& resourceProviderNamespace, const std::string& parentResourcePath,
                              const std::string& resourceType, const std::string& resourceName) {
  std::string path = "/subscriptions/" + urlEncode(subscriptionId) + "/resourcegroups/" + urlEncode(resourceGroup) +
                     "/providers/" + resourceProviderNamespace + "/";
  if (!parentResourcePath.empty()) path += parentResourcePath + "/";
  path += resourceType + "/" + urlEncode(resourceName) + "/providers/Microsoft.Authorization/locks";
  return path;
}

}  // namespace

ManagementLocksOperations::ManagementLocksOperations(std::shared_ptr<ArmPipeline> pipeline, std::string subscriptionId)
    : pipeline_(std::move(pipeline)), subscriptionId_(std::move(subscriptionId)) {}

std::vector<ManagementLockObject> ManagementLocksOperations::list_at_resource_level(
    const std::string& resourceGroup, const std::string& resourceProviderNamespace,
    const std::string& parentResourcePath, const std::string& resourceType, const std::string& resourceName) {
  const auto path = resourceLocksPath(subscriptionId_, resourceGroup, resourceProviderNamespace, parentResourcePath,
                                      resourceType, resourceName);
  std::vector<ManagementLockObject> locks;
  for (const auto& body : pipeline_->list(path, LOCKS_API_VERSION)) locks.push_back(ManagementLockObject::fromJson(body));
  return locks;
}

void ManagementLocksOperations::delete_at_resource_level(const std::string& resourceGroup,
                                                         const std::string& resourceProviderNamespace,
                                                         const std::string& parentResourcePath,
                                                         const std::string& resourceType,
                                                         const std::string& resourceName, const std::string& lockName) {
  const auto path = resourceLocksPath(subscriptionId_, resourceGroup, resourceProviderNamespace, parentResourcePath,
                                      resourceType, resourceName) +
                    "/" + urlEncode(lockName);
  // Lock deletion is synchronous (200 or 204); result() returns at once on either.
  pipeline_->del(path, LOCKS_API_VERSION).result();
}

ManagementLockClient::ManagementLockClient(std::shared_ptr<TokenCredential> credential,
                                           const std::string& subscriptionId)
    : ManagementLockClient(ArmPipeline::open(std::move(credential)), subscriptionId) {}

ManagementLockClient::ManagementLockClient(std::shared_ptr<ArmPipeline> pipeline, const std::string& subscriptionId)
    : management_locks(std::move(pipeline), subscriptionId) {}

}  // namespace dm::azure
