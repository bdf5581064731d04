#include "sim/handler.hpp"

namespace dm::sim {

void InProcessTransport::route(const std::string& host, std::shared_ptr<Handler> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : routes_) {
    if (entry.first == host) {
      entry.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(host, std::move(handler));
}

azure::HttpResponse InProcessTransport::send(const azure::HttpRequest& request) {
  return sendAs(azure::UrlParts::parse(request.url).host, request);
}

azure::HttpResponse InProcessTransport::sendAs(const std::string& host, const azure::HttpRequest& request) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({request.method, request.url});
    for (const auto& entry : routes_) {
      if (entry.first == host) handler = entry.second;
    }
  }
  if (!handler) throw azure::TransportError("no simulated endpoint for " + host);
  return handler->handle(request);
}

std::vector<InProcessTransport::Sent> InProcessTransport::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void InProcessTransport::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

}  // namespace dm::sim
