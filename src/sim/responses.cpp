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

}  // namespace dm::sim
