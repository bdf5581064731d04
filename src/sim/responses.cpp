#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "sim/handler.hpp"

namespace dm::sim {

azure::HttpResponse jsonResponse(int status, const Document& body) {
  azure::HttpResponse response;
  response.status = status;
  if (!body.is_null()) {
    response.body = body.dump();
    response.setHeader("Content-Type", "application/json; charset=utf-8");
  }
  return response;
}

azure::HttpResponse armError(int status, const std::string& code, const std::string& message) {
  return jsonResponse(status, Document{{"error", {{"code", code}, {"message", message}}}});
}

std::string newRequestId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a request ID");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

void stampAzureHeaders(const azure::HttpRequest& request, azure::HttpResponse& response) {
  if (!response.header("x-ms-request-id")) response.setHeader("x-ms-request-id", newRequestId());
  const auto correlation = request.header("x-ms-correlation-request-id");
  response.setHeader("x-ms-correlation-request-id",
                     correlation && !correlation->empty() ? *correlation : newRequestId());
  const auto clientId = request.header("x-ms-client-request-id");
  if (clientId && toLower(request.header("x-ms-return-client-request-id").value_or("")) == "true") {
    response.setHeader("x-ms-client-request-id", *clientId);
  }
}

}  // namespace dm::sim
