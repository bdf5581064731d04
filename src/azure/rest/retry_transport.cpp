#include "azure/rest/retry_transport.hpp"

#include <mutex>
#include <random>
#include <thread>

#include "dm/logconf.hpp"

namespace dm::azure::rest {

RetryHooks RetryHooks::real() {
  RetryHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  auto engine = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
  engine->second.seed(std::random_device{}());
  hooks.random = [engine] {
    std::lock_guard<std::mutex> lock(engine->first);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine->second);
  };
  hooks.now = [] { return std::chrono::system_clock::now(); };
  return hooks;
}

RetryTransport::RetryTransport(std::shared_ptr<HttpTransport> inner, RetryOptions options, RetryHooks hooks)
    : inner_(std::move(inner)), options_(options), hooks_(std::move(hooks)) {
  const RetryHooks real = RetryHooks::real();
  if (!hooks_.sleep) hooks_.sleep = real.sleep;
  if (!hooks_.random) hooks_.random = real.random;
  if (!hooks_.now) hooks_.now = real.now;
}

HttpResponse RetryTransport::send(const HttpRequest& request) {
  auto logger = logconf::getLogger(logconf::AZURE_LOGGER);
  const std::string path = UrlParts::parse(request.url).path;
  for (int retry = 1;; ++retry) {
    std::optional<std::chrono::milliseconds> delay;
    std::string reason;
    try {
      HttpResponse response = inner_->send(request);
      delay = retryDelay(options_, retry, &response, hooks_.random(), hooks_.now());
      if (!delay) return response;
      reason = "status " + std::to_string(response.status);
    } catch (const TransportError& error) {
      delay = retryDelay(options_, retry, nullptr, hooks_.random(), hooks_.now());
      if (!delay) throw;
      reason = error.what();
    }
    logger->debug("retry {} of {} {} in {} ms after {}", retry, request.method, path, delay->count(), reason);
    hooks_.sleep(*delay);
  }
}

}  // namespace dm::azure::rest
