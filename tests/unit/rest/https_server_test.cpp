// The simulator's HTTPS door with generated certificates, reached through the libcurl transport.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "azure/rest/curl_transport.hpp"
#include "sim/faults.hpp"
#include "sim/https_server.hpp"

namespace dm::sim {
namespace {

namespace fs = std::filesystem;

// Answers with its name and the path it saw.
class NamedHandler : public Handler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  azure::HttpResponse handle(const azure::HttpRequest& request) override {
    azure::HttpResponse response;
    response.status = 200;
    response.setHeader("Content-Type", "application/json");
    response.setHeader("x-ms-request-id", "srv-1");
    response.body = Document{{"handler", name_}, {"url", request.url}, {"body", request.body}}.dump();
    return response;
  }

 private:
  std::string name_;
};

class ThrowingHandler : public Handler {
 public:
  azure::HttpResponse handle(const azure::HttpRequest&) override { throw std::runtime_error("model broke"); }
};

// Certificates are made once per test binary: key generation is the slow part.
const CertFiles& certs() {
  static const CertFiles files = [] {
    const fs::path dir = fs::temp_directory_path() / ("dm-https-test-" + std::to_string(::getpid()));
    return generateCertificates(dir);
  }();
  return files;
}

class HttpsDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    router = std::make_shared<PathRouter>();
    router->mount("/", std::make_shared<NamedHandler>("fallback"));
    router->mount("/subscriptions", std::make_shared<NamedHandler>("arm"));
    router->mount("/subscriptions/s1/special", std::make_shared<NamedHandler>("special"));
    router->mount("/broken", std::make_shared<ThrowingHandler>());
    faults = std::make_shared<FaultSet>();
    server = std::make_unique<HttpsServer>(certs(), std::make_shared<FaultInjector>(router, faults));
    server->start();
    azure::rest::CurlOptions options;
    options.caFile = certs().caFile;
    client = std::make_unique<azure::rest::CurlTransport>(options);
  }

  azure::HttpResponse get(const std::string& path, const std::string& base = "") {
    azure::HttpRequest request;
    request.method = "GET";
    request.url = (base.empty() ? server->baseUrl() : base) + path;
    return client->send(request);
  }

  std::shared_ptr<PathRouter> router;
  std::shared_ptr<FaultSet> faults;
  std::unique_ptr<HttpsServer> server;
  std::unique_ptr<azure::rest::CurlTransport> client;
};

TEST_F(HttpsDoor, RoutesByLongestWholeSegmentPrefix) {
  struct Case {
    const char* path;
    const char* handler;
  };
  const std::vector<Case> cases = {
      {"/subscriptions/s1/resourceGroups/r?api-version=1", "arm"},
      {"/SUBSCRIPTIONS/s1", "arm"},
      {"/subscriptions/s1/special/x", "special"},
      {"/subscriptions/s1/specialist", "arm"},
      {"/subscriptionsX", "fallback"},
      {"/tenant/oauth2/v2.0/token", "fallback"},
  };
  for (const auto& c : cases) {
    const auto response = get(c.path);
    ASSERT_EQ(response.status, 200) << c.path;
    const auto body = Document::parse(response.body);
    EXPECT_EQ(body["handler"], c.handler) << c.path;
    EXPECT_EQ(body["url"], server->baseUrl() + c.path) << "handlers see an absolute URL";
    EXPECT_EQ(response.header("x-ms-request-id"), "srv-1");
  }
}

TEST_F(HttpsDoor, TrustsOnlyItsOwnAuthorityAndServesLocalhostToo) {
  EXPECT_EQ(get("/x", "https://localhost:" + std::to_string(server->port())).status, 200);
  azure::rest::CurlTransport systemStore({});
  azure::HttpRequest request;
  request.method = "GET";
  request.url = server->baseUrl() + "/x";
  EXPECT_THROW(systemStore.send(request), azure::TransportError) << "an unknown CA must fail verification";
  const CertFiles other = generateCertificates(fs::temp_directory_path() / ("dm-https-other-" + std::to_string(::getpid())));
  azure::rest::CurlOptions wrong;
  wrong.caFile = other.caFile;
  azure::rest::CurlTransport wrongCa(wrong);
  EXPECT_THROW(wrongCa.send(request), azure::TransportError);
  fs::remove_all(fs::path(other.caFile).parent_path());
}

TEST_F(HttpsDoor, LogsRequestsAndCountsConnections) {
  for (int i = 0; i < 12; ++i) ASSERT_EQ(get("/subscriptions/a?i=" + std::to_string(i)).status, 200);
  EXPECT_EQ(server->connectionCount(), 1u) << "one kept-alive connection for the whole run";
  azure::rest::CurlOptions options;
  options.caFile = certs().caFile;
  azure::rest::CurlTransport second(options);
  azure::HttpRequest request;
  request.method = "PUT";
  request.url = server->baseUrl() + "/subscriptions/b";
  request.body = "{\"k\":1}";
  request.setHeader("x-ms-client-request-id", "cid-7");
  EXPECT_EQ(Document::parse(second.send(request).body)["body"], "{\"k\":1}");
  EXPECT_EQ(server->connectionCount(), 2u);
  const Document log = server->requestLog();
  ASSERT_EQ(log["requests"].size(), 13u);
  EXPECT_EQ(log["requests"][0]["target"], "/subscriptions/a?i=0");
  EXPECT_EQ(log["requests"][12]["method"], "PUT");
  EXPECT_EQ(log["requests"][12]["clientRequestId"], "cid-7");
  EXPECT_EQ(log["connections"], 2);
}

TEST_F(HttpsDoor, DroppedConnectionAndHandlerFailure) {
  faults->add(FaultSet::parse(Document::parse(R"([{"path": "/subscriptions/*", "drop": true, "times": 1}])")));
  EXPECT_THROW(get("/subscriptions/a"), azure::TransportError);
  EXPECT_EQ(get("/subscriptions/a").status, 200) << "the client recovers on a new connection";
  const auto broken = get("/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(Document::parse(broken.body)["error"]["code"], "InternalServerError");
  const auto log = server->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 0) << "a dropped reply is logged as status 0";
}

std::string readFile(const std::string& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Certificates, ReusedWhenPresentAndRegeneratedWhenNot) {
  const fs::path dir = fs::temp_directory_path() / ("dm-certs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const CertFiles first = ensureCertificates(dir);
  const std::string firstCa = readFile(first.caFile);
  EXPECT_NE(firstCa.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(fs::status(first.keyFile).permissions() & fs::perms::others_read, fs::perms::none);
  const CertFiles again = ensureCertificates(dir);
  EXPECT_EQ(readFile(again.caFile), firstCa);
  fs::remove(first.certFile);
  const CertFiles renewed = ensureCertificates(dir);
  EXPECT_NE(readFile(renewed.caFile), firstCa);
  fs::remove_all(dir);
}

TEST(HttpsServerStart, RefusesMissingCertificateFiles) {
  HttpsServer server(CertFiles{"/nonexistent/ca.pem", "/nonexistent/s.pem", "/nonexistent/k.pem"},
                     std::make_shared<NamedHandler>("x"));
  EXPECT_THROW(server.start(), std::runtime_error);
}

}  // namespace
}  // namespace dm::sim
