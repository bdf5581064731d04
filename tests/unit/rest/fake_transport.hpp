#pragma once
// A transport that answers from a script and remembers what it was sent.
#include <deque>
#include <functional>
#include <mutex>
#include <variant>

#include "dm/azure/http.hpp"

namespace dm::testing {

/// One scripted outcome: a reply, or a failure with no reply.
using Outcome = std::variant<azure::HttpResponse, azure::TransportError>;

inline azure::HttpResponse reply(int status, azure::HttpHeaders headers = {}, std::string body = {}) {
  azure::HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

inline azure::TransportError dropped() { return azure::TransportError("connection reset by peer"); }

class FakeTransport : public azure::HttpTransport {
 public:
  explicit FakeTransport(std::vector<Outcome> script = {}) : script_(script.begin(), script.end()) {}

  azure::HttpResponse send(const azure::HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(request);
    if (script_.empty()) throw std::logic_error("fake transport: no scripted reply left for " + request.url);
    Outcome next = script_.front();
    if (script_.size() > 1 || !repeatLast_) script_.pop_front();
    if (auto* error = std::get_if<azure::TransportError>(&next)) throw *error;
    return std::get<azure::HttpResponse>(next);
  }

  /// Keeps answering with the last scripted outcome once the others are used.
  void repeatLast() { repeatLast_ = true; }
  void push(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(outcome));
  }
  std::vector<azure::HttpRequest> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<azure::HttpRequest> sent_;
  bool repeatLast_ = false;
};

}  // namespace dm::testing
