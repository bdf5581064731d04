#include "sim/token_handler.hpp"

#include <openssl/rand.h>

#include "dm/core/errors.hpp"

namespace dm::sim {
namespace {

// Parses an application/x-www-form-urlencoded body.
std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      fields[azure::urlDecode(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : azure::urlDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return fields;
}

azure::HttpResponse aadError(int status, const std::string& error, int code, const std::string& description) {
  azure::HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.body = Document{
      {"error", error},
      {"error_description", "AADSTS" + std::to_string(code) + ": " + description},
      {"error_codes",
       {code}}}.dump();
  return response;
}

std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
  static const char* hex = "0123456789abcdef";
  std::string token = "sim.";
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 0xF];
  }
  return token;
}

// Splits "/{tenant}/oauth2/v2.0/token" into the tenant, or empty when the path is not a token path.
std::string tenantOf(const std::string& path) {
  const std::string suffix = "/oauth2/v2.0/token";
  if (path.size() <= suffix.size() + 1 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  const std::string tenant = path.substr(1, path.size() - suffix.size() - 1);
  return tenant.find('/') == std::string::npos ? azure::urlDecode(tenant) : std::string{};
}

}  // namespace

TokenHandler::TokenHandler(std::vector<Principal> principals, std::chrono::seconds lifetime, Clock clock)
    : principals_(std::move(principals)),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::vector<Principal> TokenHandler::principalsFrom(const Document& topology) {
  std::vector<Principal> principals;
  const Document& section = get(topology, "principals");
  if (section.is_null()) return principals;
  if (!section.is_array()) throw ConfigError("topology: \"principals\" must be a list");
  for (std::size_t i = 0; i < section.size(); ++i) {
    const Document& entry = section[i];
    Principal principal;
    for (auto [key, field] :
         {std::pair{"tenantId", &principal.tenantId}, std::pair{"clientId", &principal.clientId},
          std::pair{"secret", &principal.secret}}) {
      if (!get(entry, key).is_string()) {
        throw ConfigError("topology: principals[" + std::to_string(i) + "] needs the text \"" + key + "\"");
      }
      *field = get(entry, key).get<std::string>();
    }
    principals.push_back(std::move(principal));
  }
  return principals;
}

azure::HttpResponse TokenHandler::handle(const azure::HttpRequest& request) {
  azure::HttpResponse response = answer(request);
  // Azure AD names each reply, and echoes the client's own ID for it.
  stampAzureHeaders(request, response);
  if (auto clientRequestId = request.header("client-request-id")) {
    response.setHeader("client-request-id", *clientRequestId);
  }
  return response;
}

azure::HttpResponse TokenHandler::answer(const azure::HttpRequest& request) {
  const std::string tenant = tenantOf(azure::UrlParts::parse(request.url).path);
  if (tenant.empty()) {
    azure::HttpResponse missing;
    missing.status = 404;
    missing.setHeader("Content-Type", "application/json");
    missing.body = R"({"error":{"code":"NotFound","message":"No endpoint is served at this path."}})";
    return missing;
  }
  if (request.method != "POST")
    return aadError(405, "invalid_request", 900561, "The endpoint only accepts POST.");
  const auto fields = formFields(request.body);
  auto field = [&fields](const std::string& name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string{} : it->second;
  };
  if (field("grant_type") != "client_credentials") {
    return aadError(400, "unsupported_grant_type", 70003, "The app requested an unsupported grant type.");
  }
  for (const char* required : {"client_id", "client_secret", "scope"}) {
    if (field(required).empty()) {
      return aadError(
          400, "invalid_request", 900144,
          std::string("The request body must contain the following parameter: '") + required + "'.");
    }
  }
  const std::string scope = field("scope");
  if (scope.size() < 9 || scope.compare(scope.size() - 9, 9, "/.default") != 0) {
    return aadError(400, "invalid_scope", 1002012,
                    "The provided value for scope " + scope + " is not valid.");
  }
  bool tenantKnown = false;
  const Principal* match = nullptr;
  for (const auto& principal : principals_) {
    if (toLower(principal.tenantId) != toLower(tenant)) continue;
    tenantKnown = true;
    if (toLower(principal.clientId) == toLower(field("client_id"))) match = &principal;
  }
  if (!tenantKnown) return aadError(400, "invalid_request", 90002, "Tenant '" + tenant + "' not found.");
  if (match == nullptr) {
    return aadError(400, "unauthorized_client", 700016,
                    "Application with identifier '" + field("client_id") +
                        "' was not found in the directory '" + tenant + "'.");
  }
  if (match->secret != field("client_secret")) {
    return aadError(401, "invalid_client", 7000215, "Invalid client secret provided.");
  }

  const std::string token = randomToken();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_[token] = Issued{clock_() + lifetime_, match->clientId};
    ++issued_;
  }
  azure::HttpResponse response;
  response.status = 200;
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.body = Document{
      {"token_type", "Bearer"},
      {"expires_in", lifetime_.count()},
      {"ext_expires_in", lifetime_.count()},
      {"access_token",
       token}}.dump();
  return response;
}

bool TokenHandler::acceptsBearer(const std::string& authorization) const {
  return principalOf(authorization).has_value();
}

std::optional<std::string> TokenHandler::principalOf(const std::string& authorization) const {
  const std::string prefix = "Bearer ";
  if (authorization.size() <= prefix.size() || toLower(authorization.substr(0, prefix.size())) != "bearer ") {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tokens_.find(authorization.substr(prefix.size()));
  if (it == tokens_.end() || clock_() >= it->second.expires) return std::nullopt;
  return it->second.clientId;
}

std::size_t TokenHandler::issued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return issued_;
}

}  // namespace dm::sim
