#pragma once
// A transport that answers from a script and records what was sent, for pipeline and client tests.
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dm/azure/http.hpp"

namespace dm::azure::testing {

inline HttpResponse reply(int status, std::string body = {}, HttpHeaders headers = {}) {
  return HttpResponse{status, std::move(headers), std::move(body)};
}

class FakeTransport : public HttpTransport {
 public:
  /// Replies are handed out in order; running out is a test failure.
  void enqueue(HttpResponse response) { replies_.push_back(std::move(response)); }
  HttpResponse send(const HttpRequest& request) override {
    sent.push_back(request);
    if (replies_.empty())
      throw std::logic_error("no scripted reply for " + request.method + " " + request.url);
    HttpResponse next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }
  std::size_t pending() const { return replies_.size(); }
  std::vector<HttpRequest> sent;

 private:
  std::deque<HttpResponse> replies_;
};

}  // namespace dm::azure::testing
