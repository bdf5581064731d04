#include "azure/default_transport.hpp"

#include "azure/rest/curl_transport.hpp"
#include "azure/rest/rate_budget_transport.hpp"
#include "azure/rest/request_id_transport.hpp"
#include "azure/rest/retry_transport.hpp"

namespace dm::azure {

std::shared_ptr<HttpTransport> makeDefaultTransport(const ArmEnvironment& environment) {
  rest::CurlOptions curl;
  curl.caFile = environment.caFile;
  auto transport = std::make_shared<rest::CurlTransport>(std::move(curl));
  // Inside the retries, so a retry after a 429 is spaced out as well.
  auto budgeted = std::make_shared<rest::RateBudgetTransport>(std::move(transport));
  auto retrying = std::make_shared<rest::RetryTransport>(std::move(budgeted));
  return std::make_shared<rest::RequestIdTransport>(std::move(retrying));
}

}  // namespace dm::azure
