#include "azure/rest/request_id_transport.hpp"

#include <cstdio>
#include <mutex>
#include <random>

#include "dm/logconf.hpp"

namespace dm::azure::rest {

std::string newRequestId() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    high = engine();
    low = engine();
  }
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

RequestIdTransport::RequestIdTransport(std::shared_ptr<HttpTransport> inner, std::function<std::string()> makeId)
    : inner_(std::move(inner)), makeId_(std::move(makeId)) {}

HttpResponse RequestIdTransport::send(const HttpRequest& request) {
  auto logger = logconf::getLogger(logconf::AZURE_LOGGER);
  HttpRequest tagged = request;
  std::string id;
  if (auto given = request.header("x-ms-client-request-id")) {
    id = *given;
  } else {
    id = makeId_();
    tagged.setHeader("x-ms-client-request-id", id);
  }
  const std::string path = UrlParts::parse(request.url).path;
  try {
    HttpResponse response = inner_->send(tagged);
    const std::string serverId = response.header("x-ms-request-id").value_or("-");
    logger->debug("{} {} {} client-request-id={} request-id={}", request.method, path, response.status, id,
                  serverId);
    return response;
  } catch (const TransportError& error) {
    logger->debug("{} {} failed client-request-id={}: {}", request.method, path, id, error.what());
    throw;
  }
}

}  // namespace dm::azure::rest
