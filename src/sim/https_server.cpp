#include "sim/https_server.hpp"

#include <httplib.h>

#include <set>

#include "sim/handler.hpp"

namespace dm::sim {
namespace {

bool prefixMatches(const std::string& path, const std::string& prefix) {
  if (prefix == "/") return true;
  if (path.size() < prefix.size()) return false;
  if (toLower(path.substr(0, prefix.size())) != toLower(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '?';
}

// The request target with runs of "/" in its path made one, as Resource Manager reads them: SDKs join a
// scope that starts with "/" to a path template that does too ("//subscriptions/...").
std::string collapsedSlashes(const std::string& target) {
  const std::size_t query = target.find('?');
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (i < query && target[i] == '/' && !out.empty() && out.back() == '/') continue;
    out += target[i];
  }
  return out;
}

// Headers that httplib computes itself.
bool managedByServer(const std::string& name) {
  const std::string lower = toLower(name);
  return lower == "content-length" || lower == "content-type" || lower == "transfer-encoding" ||
         lower == "connection";
}

}  // namespace

void PathRouter::mount(std::string prefix, std::shared_ptr<Handler> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& route : routes_) {
    if (route.first == prefix) {
      route.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

azure::HttpResponse PathRouter::handle(const azure::HttpRequest& request) {
  const std::string path = azure::UrlParts::parse(request.url).path;
  std::shared_ptr<Handler> chosen;
  std::size_t best = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [prefix, handler] : routes_) {
      if (prefixMatches(path, prefix) && (!chosen || prefix.size() > best)) {
        chosen = handler;
        best = prefix.size();
      }
    }
  }
  if (!chosen) return armError(404, "NotFound", "No endpoint is served at " + path + ".");
  return chosen->handle(request);
}

HttpsServer::HttpsServer(CertFiles certs, std::shared_ptr<Handler> root)
    : certs_(std::move(certs)), root_(std::move(root)) {}

HttpsServer::~HttpsServer() { stop(); }

std::string HttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

int HttpsServer::start(int port) {
  if (server_) throw std::logic_error("the server is already started");
  auto server = std::make_unique<httplib::SSLServer>(certs_.certFile.c_str(), certs_.keyFile.c_str());
  if (!server->is_valid()) {
    throw std::runtime_error("cannot load the server certificate " + certs_.certFile + " and key " +
                             certs_.keyFile);
  }
  // Clients keep one connection for a whole run; the library's default closes it after 5 requests.
  server->set_keep_alive_max_count(1'000'000);
  server->set_keep_alive_timeout(30);
  // A reply's headers and body leave in separate writes; with Nagle's algorithm the body then waits for
  // the client's delayed ACK (about 40 ms) on every kept-alive request.
  server->set_tcp_nodelay(true);
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };

  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    azure::HttpRequest request;
    request.method = req.method;
    request.url = baseUrl() + collapsedSlashes(req.target);
    for (const auto& [name, value] : req.headers) {
      if (toLower(name) == "remote_addr" || toLower(name) == "remote_port" || toLower(name) == "local_addr" ||
          toLower(name) == "local_port") {
        continue;  // httplib adds these pseudo headers
      }
      request.headers.emplace_back(name, value);
    }
    request.body = req.body;

    ServedRequest entry{req.method,
                        req.target,
                        0,
                        req.remote_addr + ":" + std::to_string(req.remote_port),
                        request.header("x-ms-client-request-id").value_or(""),
                        0};
    azure::HttpResponse response;
    bool dropped = false;
    try {
      response = root_->handle(request);
    } catch (const azure::TransportError&) {
      dropped = true;
    } catch (const std::exception& error) {
      response = armError(500, "InternalServerError", error.what());
    }
    if (dropped) {
      // Headers go out, then the body never comes: the client sees the connection fail mid-reply.
      res.status = 200;
      res.set_chunked_content_provider("application/json",
                                       [](std::size_t, httplib::DataSink&) { return false; });
    } else {
      res.status = response.status;
      for (const auto& [name, value] : response.headers) {
        if (!managedByServer(name)) res.set_header(name.c_str(), value);
      }
      const auto contentType = response.header("Content-Type");
      if (contentType || !response.body.empty()) {
        res.set_content(response.body, contentType.value_or("application/json").c_str());
      }  // an empty reply (202, 204) goes out without a Content-Type, as Azure sends it
      entry.status = response.status;
    }
    entry.elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    record(std::move(entry));
  };
  const std::string everything = ".*";
  server->Get(everything, serve);
  server->Post(everything, serve);
  server->Put(everything, serve);
  server->Patch(everything, serve);
  server->Delete(everything, serve);
  server->Options(everything, serve);

  if (port == 0) {
    port_ = server->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  httplib::SSLServer* raw = server.get();
  server_ = std::move(server);
  thread_ = std::thread([this, raw] {
    raw->listen_after_bind();
    std::lock_guard<std::mutex> lock(doneMutex_);
    done_ = true;
    doneSignal_.notify_all();
  });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

bool HttpsServer::stop(std::chrono::milliseconds grace) {
  if (server_ && !stopRequested_) {
    stopRequested_ = true;
    server_->stop();
  }
  if (!thread_.joinable()) return true;
  {
    // The library lets a connection's worker finish its keep-alive wait before the server ends.
    std::unique_lock<std::mutex> lock(doneMutex_);
    if (grace == std::chrono::milliseconds::max()) {
      doneSignal_.wait(lock, [this] { return done_; });
    } else if (!doneSignal_.wait_for(lock, grace, [this] { return done_; })) {
      return false;
    }
  }
  thread_.join();
  return true;
}

void HttpsServer::record(ServedRequest entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(entry));
}

std::vector<ServedRequest> HttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t HttpsServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> clients;
  for (const auto& entry : requests_) clients.insert(entry.client);
  return clients.size();
}

void HttpsServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

Document HttpsServer::requestLog() const {
  Document list = Document::array();
  for (const auto& entry : requests()) {
    list.push_back({{"method", entry.method},
                    {"target", entry.target},
                    {"status", entry.status},
                    {"client", entry.client},
                    {"clientRequestId", entry.clientRequestId},
                    {"elapsedMs", entry.elapsedMs}});
  }
  return {{"requests", list}, {"connections", connectionCount()}};
}

}  // namespace dm::sim
