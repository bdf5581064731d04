#pragma once
// The one seam under every Azure and controller call: send a request, get a response.
// Implementations: libcurl (real endpoints, dm-armsim), in-process (the simulator without sockets),
// and decorators (retry, request id and logging).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dm/core/export.hpp"

namespace dm::azure {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct DM_API HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "DELETE", "PATCH"
  std::string url;     // absolute: scheme://host[:port]/path?query
  HttpHeaders headers;
  std::string body;

  /// Header value by name without regard to case, or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  /// Replaces (or adds) a header.
  void setHeader(const std::string& name, const std::string& value);
};

struct DM_API HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  void setHeader(const std::string& name, const std::string& value);
};

/// No response came: connection refused or reset, TLS failure, time-out. Safe to retry for idempotent calls.
class DM_API TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DM_API HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Sends one request. Returns any HTTP status as a response; throws TransportError when none came.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

/// Parts of an absolute URL.
struct DM_API UrlParts {
  std::string scheme;
  std::string host;  // with ":port" when given
  std::string path;  // starts with "/"
  std::string query; // without "?"
  static UrlParts parse(const std::string& url);
};

/// Percent-encoding for form fields and query values.
DM_API std::string urlEncode(const std::string& text);
DM_API std::string urlDecode(const std::string& text);

}  // namespace dm::azure
