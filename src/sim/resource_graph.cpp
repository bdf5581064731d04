#include "sim/resource_graph.hpp"

#include <algorithm>

namespace dm::sim {

namespace {

const std::string QUERY_HEAD =
    "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile "
    "| mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '";
const std::string QUERY_TAIL = "' | project properties.gatewayType";
const std::string COLUMN = "properties_gatewayType";
const std::string TOKEN_PREFIX = "simskip:";
constexpr long MAX_TOP = 1000;

azure::HttpResponse reply(int status, const Document& body) {
  azure::HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.body = body.dump();
  return response;
}

azure::HttpResponse badRequest(const std::string& code, const std::string& message) {
  return reply(400, {{"error", {{"code", code}, {"message", message}}}});
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

const Document& ipConfigurations(const Document& gateway) {
  return get(get(gateway, "properties"), "ipConfigurations");
}

std::string ipConfigSubnet(const Document& ipConfig) {
  const Document& id = get(get(get(ipConfig, "properties"), "subnet"), "id");
  return id.is_string() ? id.get<std::string>() : "";
}

std::string textOf(const Document& value) { return value.is_string() ? value.get<std::string>() : ""; }

bool isGateway(const Document& resource) {
  return toLower(textOf(get(resource, "type"))) == "microsoft.network/virtualnetworkgateways";
}

// Start row from $skipToken, else $skip; nullopt for a token this simulator did not hand out.
std::optional<long> startRow(const Document& options) {
  const Document& token = get(options, "$skipToken");
  if (token.is_string()) {
    const std::string text = token.get<std::string>();
    if (text.rfind(TOKEN_PREFIX, 0) != 0) return std::nullopt;
    try {
      return std::stol(text.substr(TOKEN_PREFIX.size()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const Document& skip = get(options, "$skip");
  return skip.is_number_integer() ? std::max(0L, skip.get<long>()) : 0L;
}

}  // namespace

std::optional<std::string> gatewayQuerySubnet(const std::string& query) {
  const std::string text = trim(query);
  if (text.size() <= QUERY_HEAD.size() + QUERY_TAIL.size()) return std::nullopt;
  if (text.compare(0, QUERY_HEAD.size(), QUERY_HEAD) != 0) return std::nullopt;
  if (text.compare(text.size() - QUERY_TAIL.size(), QUERY_TAIL.size(), QUERY_TAIL) != 0) return std::nullopt;
  std::string subnet = text.substr(QUERY_HEAD.size(), text.size() - QUERY_HEAD.size() - QUERY_TAIL.size());
  if (subnet.find('\'') != std::string::npos) return std::nullopt;
  return subnet;
}

bool vnetHasGateway(const std::vector<Document>& gateways, const std::string& vnetId) {
  const std::string wanted = toLower(vnetId + "/subnets/GatewaySubnet");
  for (const auto& gateway : gateways) {
    if (!isGateway(gateway) || !ipConfigurations(gateway).is_array()) continue;
    for (const auto& ipConfig : ipConfigurations(gateway)) {
      if (toLower(ipConfigSubnet(ipConfig)) == wanted) return true;
    }
  }
  return false;
}

azure::HttpResponse answerResourceGraph(const std::string& requestBody, const std::vector<Document>& gateways) {
  const Document request = Document::parse(requestBody, nullptr, false);
  if (!request.is_object() || !get(request, "query").is_string()) {
    return badRequest("InvalidRequestContent", "the request body must be a QueryRequest with a query text");
  }
  const std::string query = request["query"].get<std::string>();
  const auto subnet = gatewayQuerySubnet(query);
  if (!subnet) {
    return badRequest("UnsupportedQuery",
                      "the simulated Resource Graph answers only the virtual network gateway type query of a "
                      "gateway subnet; it cannot answer: " +
                          query);
  }
  const Document& options = get(request, "options");
  const std::string format = get(options, "resultFormat").is_string() ? options["resultFormat"].get<std::string>()
                                                                      : "objectArray";
  if (format != "objectArray" && format != "table") {
    return badRequest("InvalidRequestContent", "resultFormat must be objectArray or table, not " + format);
  }
  const auto start = startRow(options);
  if (!start) return badRequest("InvalidSkipToken", "the $skipToken was not issued by this service");
  const Document& top = get(options, "$top");
  const long pageSize = top.is_number_integer() ? std::clamp(top.get<long>(), 1L, MAX_TOP) : MAX_TOP;

  // Scope: the subscriptions named; none named means every subscription the caller may read.
  std::vector<std::string> subscriptions;
  if (get(request, "subscriptions").is_array()) {
    for (const auto& subscription : request["subscriptions"]) subscriptions.push_back(toLower(textOf(subscription)));
  }
  auto inScope = [&](const std::string& id) {
    if (subscriptions.empty()) return true;
    const auto pieces = splitId(id);
    return pieces.size() > 2 && std::find(subscriptions.begin(), subscriptions.end(), toLower(pieces[2])) !=
                                    subscriptions.end();
  };

  // One row per matching IP configuration, as mvexpand then where yield them.
  Document matched = Document::array();
  for (const auto& gateway : gateways) {
    if (!isGateway(gateway) || !inScope(textOf(get(gateway, "id"))) || !ipConfigurations(gateway).is_array()) continue;
    for (const auto& ipConfig : ipConfigurations(gateway)) {
      if (toLower(ipConfigSubnet(ipConfig)) != toLower(*subnet)) continue;
      matched.push_back(get(get(gateway, "properties"), "gatewayType"));
    }
  }

  const long total = static_cast<long>(matched.size());
  const long first = std::min(*start, total);
  const long last = std::min(first + pageSize, total);
  Document data;
  if (format == "table") {
    data = {{"columns", Document::array({{{"name", COLUMN}, {"type", "string"}}})}, {"rows", Document::array()}};
    for (long i = first; i < last; ++i) data["rows"].push_back(Document::array({matched[i]}));
  } else {
    data = Document::array();
    for (long i = first; i < last; ++i) data.push_back({{COLUMN, matched[i]}});
  }
  Document body = {{"totalRecords", total},
                   {"count", last - first},
                   {"resultTruncated", "false"},
                   {"facets", Document::array()}};
  if (last < total) body["$skipToken"] = TOKEN_PREFIX + std::to_string(last);
  body["data"] = std::move(data);
  return reply(200, body);
}

}  // namespace dm::sim
