#pragma once
// The libcurl transport. Private: no curl type leaves this folder.
#include <chrono>
#include <memory>
#include <string>

#include "dm/azure/http.hpp"
#include "dm/core/export.hpp"

namespace dm::azure::rest {

struct DM_API CurlOptions {
  /// CA bundle used to verify servers (empty: the system store). Verification is never turned off.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10'000};
  /// Whole request, from connecting to the last byte of the reply.
  std::chrono::milliseconds totalTimeout{120'000};
  std::string userAgent;
  /// Replies larger than this fail with TransportError rather than exhausting memory.
  std::size_t maxResponseBytes = 64u * 1024 * 1024;
};

/// A transport over libcurl. Handles are pooled and reused, so sequential requests to one host share one
/// keep-alive connection, and concurrent callers each get their own handle. Redirects are not followed
/// (a 202 with Location is a polling instruction, not a redirect). Throws TransportError when no reply came.
class DM_API CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResponse send(const HttpRequest& request) override;

 private:
  struct Pool;
  CurlOptions options_;
  std::unique_ptr<Pool> pool_;
};

/// "dm/<version>", the User-Agent of every request.
DM_API std::string userAgent();

}  // namespace dm::azure::rest
