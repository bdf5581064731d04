#include "dm/azure/client_secret_credential.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "azure/rest/client_secret_credential.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/document.hpp"
#include "dm/core/errors.hpp"
#include "dm/core/redaction.hpp"

namespace dm::azure {
namespace rest {
namespace {

using std::chrono::system_clock;

struct CacheEntry {
  std::mutex mutex;  // held while one caller fetches, so concurrent callers wait for its token
  std::optional<AccessToken> token;
  system_clock::time_point obtainedAt;
};

std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::shared_ptr<CacheEntry>>& cache() {
  static std::map<std::string, std::shared_ptr<CacheEntry>> entries;
  return entries;
}

std::shared_ptr<CacheEntry> entryFor(const std::string& key) {
  std::lock_guard<std::mutex> lock(cacheMutex());
  auto& entry = cache()[key];
  if (!entry) entry = std::make_shared<CacheEntry>();
  return entry;
}

// The cache key holds a digest, not the secret: a wrong secret must not be served a token that the right
// one obtained, and the secret itself is kept in one place only.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// Time before expiry at which a token is renewed.
std::chrono::seconds renewalMargin(const AccessToken& token, system_clock::time_point obtainedAt) {
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(token.expiresOn - obtainedAt);
  return std::min<std::chrono::seconds>(std::chrono::minutes(5), lifetime / 2);
}

std::string trimSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<long long> expiresIn(const Document& body) {
  const Document& value = get(body, "expires_in");
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const long long seconds = std::stoll(value.get<std::string>(), &used);
      if (used == value.get<std::string>().size()) return seconds;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

ClientSecretCredential::ClientSecretCredential(std::string tenantId, std::string clientId, std::string secret,
                                               std::string authorityHost,
                                               std::shared_ptr<HttpTransport> transport, Clock clock)
    : tenantId_(std::move(tenantId)),
      clientId_(std::move(clientId)),
      secret_(std::move(secret)),
      authorityHost_(std::move(authorityHost)),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {
  // Wherever it might be echoed (an authority's error, a transport message), it is hidden.
  registerSecret(secret_);
}

ClientSecretCredential::~ClientSecretCredential() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

void ClientSecretCredential::clearCache() {
  std::lock_guard<std::mutex> lock(cacheMutex());
  cache().clear();
}

AccessToken ClientSecretCredential::getToken(const std::string& scope) {
  const std::string authority =
      trimSlash(authorityHost_.empty() ? ArmContext::current().environment().authorityHost : authorityHost_);
  const std::string principal = "tenant '" + tenantId_ + "', client id '" + clientId_ + "'";
  if (toLower(UrlParts::parse(authority).scheme) != "https") {
    throw ConfigError("the authority '" + authority + "' does not use https; the secret of " + principal +
                      " is never sent in clear text");
  }
  auto entry =
      entryFor(authority + "\n" + tenantId_ + "\n" + clientId_ + "\n" + sha256Hex(secret_) + "\n" + scope);
  std::lock_guard<std::mutex> lock(entry->mutex);
  const auto now = clock_();
  if (entry->token && now < entry->token->expiresOn - renewalMargin(*entry->token, entry->obtainedAt)) {
    return *entry->token;
  }

  HttpRequest request;
  request.method = "POST";
  request.url = authority + "/" + urlEncode(tenantId_) + "/oauth2/v2.0/token";
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("Accept", "application/json");
  request.body = "grant_type=client_credentials&client_id=" + urlEncode(clientId_) +
                 "&client_secret=" + urlEncode(secret_) + "&scope=" + urlEncode(scope);
  std::shared_ptr<HttpTransport> transport = transport_ ? transport_ : ArmContext::current().transport();

  HttpResponse response;
  try {
    response = transport->send(request);
  } catch (const TransportError& error) {
    throw AzureError(0, "TokenRequestFailed",
                     "token request for " + principal + " failed: " + redact(error.what()));
  }
  const Document body = Document::parse(response.body, nullptr, false);
  if (response.status < 200 || response.status >= 300) {
    std::string code = "TokenRequestRefused";
    std::string reason = "HTTP " + std::to_string(response.status);
    if (get(body, "error").is_string()) code = get(body, "error").get<std::string>();
    if (get(body, "error_description").is_string()) {
      reason = get(body, "error_description").get<std::string>();
      reason = reason.substr(0, reason.find_first_of("\r\n"));  // AAD appends trace and correlation lines
    }
    throw AzureError(response.status, code,
                     "the authority refused a token for " + principal + ": " + redact(reason));
  }
  const auto seconds = expiresIn(body);
  if (!get(body, "access_token").is_string() || !seconds || *seconds <= 0) {
    throw AzureError(response.status, "TokenRequestFailed",
                     "the authority answered without a usable token for " + principal);
  }
  entry->token =
      AccessToken{get(body, "access_token").get<std::string>(), now + std::chrono::seconds(*seconds)};
  registerSecret(entry->token->token);
  entry->obtainedAt = now;
  return *entry->token;
}

}  // namespace rest

std::shared_ptr<TokenCredential> makeClientSecretCredential(std::string tenantId, std::string clientId,
                                                            std::string secret, std::string authorityHost,
                                                            std::shared_ptr<HttpTransport> transport) {
  return std::make_shared<rest::ClientSecretCredential>(std::move(tenantId), std::move(clientId),
                                                        std::move(secret), std::move(authorityHost),
                                                        std::move(transport));
}

}  // namespace dm::azure
