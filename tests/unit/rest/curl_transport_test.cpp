// The libcurl transport against a plain-HTTP server on 127.0.0.1 (TLS is covered by the integration suite).
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "azure/rest/curl_transport.hpp"

namespace dm::azure::rest {
namespace {

using std::chrono::milliseconds;

// An HTTP server on a free port of 127.0.0.1, stopped and joined when the test ends.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

HttpRequest request(const std::string& method, const std::string& url, std::string body = {}) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return r;
}

TEST(CurlTransport, SendsMethodHeadersAndBodyAndCapturesTheReply) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(req.method + " " + req.path + "?" + req.get_param_value("api-version") + " body=" + req.body +
                   " ua=" + req.get_header_value("User-Agent") + " x=" + req.get_header_value("x-custom"));
    res.status = req.method == "DELETE" ? 202 : 200;
    res.set_header("Azure-AsyncOperation", "https://status/op-1");
    res.set_content("{\"echo\":\"" + req.method + "\"}", "application/json");
  };
  LocalServer server([&](httplib::Server& s) {
    s.Get("/r", record);
    s.Put("/r", record);
    s.Post("/r", record);
    s.Patch("/r", record);
    s.Delete("/r", record);
  });
  CurlTransport transport({});
  struct Case {
    std::string method;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "", 200}, {"PUT", "{\"p\":1}", 200}, {"POST", "a=1&b=2", 200}, {"PATCH", "{}", 200}, {"DELETE", "", 202}};
  for (const auto& c : cases) {
    auto r = request(c.method, server.url("/r?api-version=2024-05-01"), c.body);
    r.setHeader("x-custom", "v");
    const HttpResponse response = transport.send(r);
    EXPECT_EQ(response.status, c.status) << c.method;
    EXPECT_EQ(response.body, "{\"echo\":\"" + c.method + "\"}") << c.method;
    EXPECT_EQ(response.header("azure-asyncoperation"), "https://status/op-1") << c.method;
    EXPECT_EQ(response.header("content-type"), "application/json") << c.method;
  }
  const std::string ua = "dm/" + userAgent().substr(3);
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].method + " /r?2024-05-01 body=" + cases[i].body + " ua=" + ua + " x=v");
  }
  EXPECT_EQ(userAgent().rfind("dm/", 0), 0u);
}

TEST(CurlTransport, ErrorStatusesAreRepliesAndRedirectsAreNotFollowed) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":{\"code\":\"ResourceNotFound\",\"message\":\"m\"}}", "application/json");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    });
  });
  CurlTransport transport({});
  const auto missing = transport.send(request("GET", server.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("ResourceNotFound"), std::string::npos);
  const auto moved = transport.send(request("GET", server.url("/moved")));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location"), "/elsewhere");
}

TEST(CurlTransport, ReusesOneConnectionForSequentialRequests) {
  std::mutex mutex;
  std::set<int> ports;
  LocalServer server([&](httplib::Server& s) {
    s.set_keep_alive_max_count(1000);
    s.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      ports.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
  });
  CurlTransport transport({});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(transport.send(request("GET", server.url("/p"))).status, 200);
  EXPECT_EQ(ports.size(), 1u) << "every request should ride the same keep-alive connection";
}

TEST(CurlTransport, NoReplyIsATransportError) {
  // A port that was free a moment ago: bound, never listened on, closed.
  int closedPort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    closedPort = ntohs(address.sin_port);
    ::close(fd);
  }
  CurlTransport transport({});
  EXPECT_THROW(transport.send(request("GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/x")),
               TransportError);
}

TEST(CurlTransport, TotalTimeOutEndsASilentServer) {
  std::atomic<bool> release{false};
  LocalServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(milliseconds(10));
      res.set_content("late", "text/plain");
    });
  });
  CurlOptions options;
  options.totalTimeout = milliseconds(200);
  CurlTransport transport(options);
  try {
    transport.send(request("GET", server.url("/slow?token=QUERY")));
    ADD_FAILURE() << "no time-out";
  } catch (const TransportError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("GET http://127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("QUERY"), std::string::npos) << "the query may carry secrets: " << text;
  }
  release = true;
}

TEST(CurlTransport, OversizedReplyIsRefused) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
  });
  CurlOptions options;
  options.maxResponseBytes = 1000;
  CurlTransport transport(options);
  EXPECT_THROW(transport.send(request("GET", server.url("/big"))), TransportError);
}

}  // namespace
}  // namespace dm::azure::rest
