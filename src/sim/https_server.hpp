#pragma once
// Serves simulated endpoints (dm::sim::Handler) over HTTPS on 127.0.0.1, as the real hosts would.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dm/core/document.hpp"
#include "sim/certs.hpp"
#include "sim/handler.hpp"

namespace httplib {
class SSLServer;
}

namespace dm::sim {

/// Dispatches by path prefix, ignoring the host: the longest mounted prefix that matches whole path
/// segments wins; "/" catches what nothing else takes. Unmatched paths answer 404.
class PathRouter : public Handler {
 public:
  void mount(std::string prefix, std::shared_ptr<Handler> handler);
  azure::HttpResponse handle(const azure::HttpRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> routes_;
};

/// One request as the server saw it.
struct ServedRequest {
  std::string method;
  std::string target;  // path and query
  int status = 0;      // 0: the connection was dropped
  std::string client;  // "address:port": one value per TCP connection
  std::string clientRequestId;
  double elapsedMs = 0;
};

/// An HTTPS server on 127.0.0.1. A handler that throws TransportError has its connection dropped mid-reply
/// (the injected "connection reset"); any other exception answers 500 with an ARM error body.
class HttpsServer {
 public:
  HttpsServer(CertFiles certs, std::shared_ptr<Handler> root);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// Binds 127.0.0.1:`port` (0: any free port), serves on a background thread and returns the port.
  /// Throws std::runtime_error when the certificate cannot be loaded or the port cannot be bound.
  int start(int port = 0);
  /// Stops accepting at once, then waits up to `grace` for open connections (idle keep-alive ones included)
  /// to end. Returns false when some were still open: the serving thread is then left running, and only
  /// ending the process (or a later stop()) finishes it. Safe to call twice.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>"
  std::string baseUrl() const;

  std::vector<ServedRequest> requests() const;
  /// The request log as JSON: {"requests":[{method, target, status, client, clientRequestId, elapsedMs}],
  /// "connections": <distinct client connections>}.
  Document requestLog() const;
  /// Distinct client connections seen so far.
  std::size_t connectionCount() const;
  void clearRequests();

 private:
  void record(ServedRequest entry);

  CertFiles certs_;
  std::shared_ptr<Handler> root_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex doneMutex_;
  std::condition_variable doneSignal_;
  bool done_ = false;
  bool stopRequested_ = false;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ServedRequest> requests_;
};

}  // namespace dm::sim
