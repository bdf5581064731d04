#include "dm/azure/resource_graph_client.hpp"

namespace dm::azure {

namespace {

Document requestBody(const QueryRequest& request) {
  Document options = Document::object();
  options["resultFormat"] = request.options.result_format;
  if (request.options.top) options["$top"] = *request.options.top;
  if (request.options.skip_token) options["$skipToken"] = *request.options.skip_token;
  Document body = Document::object();
  body["subscriptions"] = request.subscriptions;
  body["query"] = request.query;
  body["options"] = std::move(options);
  return body;
}

// A "table" answer ({"columns": [{"name"}], "rows": [[...]]}) turned into rows keyed by column name, so
// callers read one shape whatever format was asked for.
Document rowsOf(const Document& data) {
  if (data.is_array()) return data;
  Document rows = Document::array();
  const Document& columns = get(data, "columns");
  const Document& tableRows = get(data, "rows");
  if (!columns.is_array() || !tableRows.is_array()) return rows;
  for (const auto& tableRow : tableRows) {
    Document row = Document::object();
    for (std::size_t i = 0; i < columns.size() && i < tableRow.size(); ++i) {
      row[at(columns[i], "name").get<std::string>()] = tableRow[i];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t integerMember(const Document& body, const char* key) {
  const Document& value = get(body, key);
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

}  // namespace

ResourceGraphClient::ResourceGraphClient(std::shared_ptr<TokenCredential> credential)
    : pipeline_(ArmPipeline::open(std::move(credential))) {}

ResourceGraphClient::ResourceGraphClient(std::shared_ptr<ArmPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

QueryResponse ResourceGraphClient::resources(const QueryRequest& request) {
  const Document body =
      pipeline_->post("/providers/Microsoft.ResourceGraph/resources", RESOURCE_GRAPH_API_VERSION, requestBody(request));
  QueryResponse response;
  response.total_records = integerMember(body, "totalRecords");
  response.count = integerMember(body, "count");
  response.data = rowsOf(get(body, "data"));
  if (const Document& token = get(body, "$skipToken"); token.is_string()) response.skip_token = token.get<std::string>();
  return response;
}

}  // namespace dm::azure
