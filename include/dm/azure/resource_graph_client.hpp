#pragma once
// Azure Resource Graph queries (POST /providers/Microsoft.ResourceGraph/resources, 2021-03-01).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/arm_pipeline.hpp"
#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::azure {

inline constexpr const char* RESOURCE_GRAPH_API_VERSION = "2021-03-01";

struct DM_API QueryRequestOptions {
  std::string result_format = "objectArray";
  std::optional<int> top;
  std::optional<std::string> skip_token;
};

struct DM_API QueryRequest {
  std::vector<std::string> subscriptions;
  std::string query;
  QueryRequestOptions options;
};

struct DM_API QueryResponse {
  std::int64_t total_records = 0;
  std::int64_t count = 0;
  Document data = Document::array();  // rows keyed by column name (objectArray)
  std::optional<std::string> skip_token;
};

class DM_API ResourceGraphClient {
 public:
  explicit ResourceGraphClient(std::shared_ptr<TokenCredential> credential);
  explicit ResourceGraphClient(std::shared_ptr<ArmPipeline> pipeline);
  /// One query; throws AzureError when it is refused.
  QueryResponse resources(const QueryRequest& request);

 private:
  std::shared_ptr<ArmPipeline> pipeline_;
};

}  // namespace dm::azure
