// libFuzzer target: Resource Manager replies as the REST client reads them (error bodies, pages and their
// next links, long-running operation states and their Retry-After, resource bodies into models).
//
// Input, as text: the first line names the call ("get", "list", "put", "delete" or "post"); then the
// replies the server gives, in order, separated by a line "=====". A reply is its status line
// ("201"), header lines ("Retry-After: 0"), an empty line and the body. When the replies run out the
// connection drops. A call may end in an AzureError or a TransportError; a crash, a hang or another
// exception is a finding.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/credential.hpp"
#include "dm/azure/http.hpp"
#include "dm/azure/models.hpp"
#include "dm/core/errors.hpp"

namespace {

using dm::azure::HttpRequest;
using dm::azure::HttpResponse;

const std::string ENDPOINT = "https://management.example.test";
const std::string VNET_PATH =
    "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/spoke1-vnet";

class ScriptedTransport : public dm::azure::HttpTransport {
 public:
  explicit ScriptedTransport(std::deque<HttpResponse> replies) : replies_(std::move(replies)) {}
  HttpResponse send(const HttpRequest&) override {
    if (replies_.empty()) throw dm::azure::TransportError("connection dropped");
    HttpResponse next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }

 private:
  std::deque<HttpResponse> replies_;
};

HttpResponse parseReply(const std::string& text) {
  HttpResponse response;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  try {
    response.status = std::stoi(line);
  } catch (const std::exception&) {
    response.status = 200;
  }
  while (std::getline(in, line) && !line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
  }
  std::ostringstream body;
  body << in.rdbuf();
  response.body = body.str();
  return response;
}

std::deque<HttpResponse> parseReplies(const std::string& text) {
  std::deque<HttpResponse> replies;
  const std::string separator = "\n=====\n";
  std::size_t start = 0;
  while (start <= text.size() && replies.size() < 64) {
    const auto end = text.find(separator, start);
    replies.push_back(
        parseReply(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return replies;
}

void call(const std::string& op, dm::azure::ArmPipeline& pipeline) {
  const std::string version = "2024-05-01";
  if (op == "get") {
    (void)dm::azure::VirtualNetwork::fromJson(pipeline.get(VNET_PATH, version));
  } else if (op == "list") {
    for (const auto& item : pipeline.list(VNET_PATH + "/subnets", version)) {
      (void)dm::azure::Subnet::fromJson(item).toJson();
    }
  } else if (op == "put") {
    auto operation = pipeline.put(VNET_PATH + "/virtualNetworkPeerings/p1", version, dm::Document::object());
    (void)dm::azure::VirtualNetworkPeering::fromJson(operation.result());
  } else if (op == "delete") {
    pipeline.del(VNET_PATH, version).wait();
  } else {
    (void)pipeline.post(VNET_PATH + "/listThings", version, dm::Document::object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string op = text.substr(0, newline);
  const std::string rest = newline == std::string::npos ? "" : text.substr(newline + 1);
  auto pipeline = std::make_shared<dm::azure::ArmPipeline>(
      std::make_shared<dm::azure::StaticTokenCredential>("fuzz-token"), ENDPOINT, ENDPOINT + "/.default",
      std::make_shared<ScriptedTransport>(parseReplies(rest)), [](std::chrono::milliseconds) {});
  try {
    call(op, *pipeline);
  } catch (const dm::AzureError&) {
  } catch (const dm::azure::TransportError&) {
  }
  return 0;
}
