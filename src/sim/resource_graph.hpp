#pragma once
// The Resource Graph of the simulated cloud. It understands one query form only, the one the switching
// stage sends: which virtual network gateways have an IP configuration in a given subnet, projecting
// their gateway type. Any other query is refused with 400 "UnsupportedQuery", never answered wrongly.
#include <optional>
#include <string>
#include <vector>

#include "dm/azure/http.hpp"
#include "dm/core/document.hpp"

namespace dm::sim {

/// The subnet ID that a gateway-type query asks about, or nullopt when `query` has another form.
std::optional<std::string> gatewayQuerySubnet(const std::string& query);

/// True when one of `gateways` (ARM bodies of virtualNetworkGateways) has an IP configuration in
/// `<vnetId>/subnets/GatewaySubnet` (compared without regard to case).
bool vnetHasGateway(const std::vector<Document>& gateways, const std::string& vnetId);

/// The reply to POST /providers/Microsoft.ResourceGraph/resources with `requestBody` (a QueryRequest),
/// over `gateways`: rows of the subscriptions the request names, in "objectArray" or "table" format,
/// paged by $top / $skip / $skipToken. 400 for a body or query the simulator does not understand.
azure::HttpResponse answerResourceGraph(const std::string& requestBody, const std::vector<Document>& gateways);

}  // namespace dm::sim
