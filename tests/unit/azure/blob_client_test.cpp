// Blob Storage requests: where a state URL points, and the Shared Key signature of a request.
#include "dm/azure/blob_client.hpp"

#include <gtest/gtest.h>

#include "dm/core/errors.hpp"

namespace dm::azure {
namespace {

const std::string DEV_KEY =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct LocationCase {
  std::string url;
  std::string serviceUrl, account, container, prefix;
};

TEST(BlobLocation, ReadsAccountContainerAndPrefixFromBothUrlStyles) {
  const std::vector<LocationCase> cases = {
      {"https://acct.blob.core.windows.net/states", "https://acct.blob.core.windows.net", "acct", "states",
       ""},
      {"https://acct.blob.core.windows.net/states/", "https://acct.blob.core.windows.net", "acct", "states",
       ""},
      {"https://acct.blob.core.chinacloudapi.cn/states/team/a", "https://acct.blob.core.chinacloudapi.cn",
       "acct", "states", "team/a/"},
      {"https://127.0.0.1:10000/devstoreaccount1/states/p", "https://127.0.0.1:10000/devstoreaccount1",
       "devstoreaccount1", "states", "p/"},
      {"https://localhost:443/devstoreaccount1/c", "https://localhost:443/devstoreaccount1",
       "devstoreaccount1", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const BlobLocation location = BlobLocation::parse(c.url);
    EXPECT_EQ(location.serviceUrl, c.serviceUrl);
    EXPECT_EQ(location.account, c.account);
    EXPECT_EQ(location.container, c.container);
    EXPECT_EQ(location.prefix, c.prefix);
  }
  const BlobLocation location = BlobLocation::parse("https://127.0.0.1:10000/devstoreaccount1/states/p");
  EXPECT_EQ(location.blobUrl("p/sub@vnet.json"),
            "https://127.0.0.1:10000/devstoreaccount1/states/p/sub@vnet.json");
  EXPECT_EQ(location.text(), "https://127.0.0.1:10000/devstoreaccount1/states/p");
}

TEST(BlobLocation, RefusesUrlsThatAreNotAnHttpsContainer) {
  for (const std::string url :
       {"http://acct.blob.core.windows.net/states", "https://acct.blob.core.windows.net/",
        "https://127.0.0.1:10000/devstoreaccount1",
        "https://acct.blob.core.windows.net/states?sv=2021&sig=secret", "states"}) {
    SCOPED_TRACE(url);
    try {
      BlobLocation::parse(url);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "a query reached the message";
    }
  }
}

HttpRequest requestOf(std::string method, std::string url, HttpHeaders headers, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

struct SignCase {
  std::string name;
  HttpRequest request;
  std::string account;
  std::string expected;
};

TEST(SharedKey, BuildsTheDocumentedStringToSign) {
  const std::vector<SignCase> cases = {
      // The documented example: container metadata, with a query sorted by name and no body.
      {"documented GET",
       requestOf(
           "GET",
           "https://myaccount.blob.core.windows.net/mycontainer?restype=container&comp=metadata&timeout=20",
           {{"x-ms-version", "2009-09-19"}, {"x-ms-date", "Sun, 11 Oct 2009 21:49:13 GMT"}}),
       "myaccount",
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Sun, 11 Oct 2009 21:49:13 GMT\nx-ms-version:2009-09-19\n"
       "/myaccount/mycontainer\ncomp:metadata\nrestype:container\ntimeout:20"},
      // A conditional write with a body: length, type and If-Match in their places; x-ms- headers in lower
      // case, sorted, values trimmed; other headers left out.
      {"conditional PUT",
       requestOf("PUT", "https://acct.blob.core.windows.net/states/s@v.json",
                 {{"Content-Type", "application/json"},
                  {"If-Match", "\"0x8D\""},
                  {"X-MS-Meta-Host", "  jump1 "},
                  {"x-ms-blob-type", "BlockBlob"},
                  {"User-Agent", "dm/1"},
                  {"x-ms-date", "Sun, 13 Dec 2026 07:00:00 GMT"},
                  {"x-ms-version", "2021-12-02"}},
                 "{}\n"),
       "acct",
       "PUT\n\n\n3\n\napplication/json\n\n\n\"0x8D\"\n\n\n\nx-ms-blob-type:BlockBlob\n"
       "x-ms-date:Sun, 13 Dec 2026 07:00:00 GMT\nx-ms-meta-host:jump1\nx-ms-version:2021-12-02\n"
       "/acct/states/s@v.json"},
      // The emulator's path-style URL names the account twice; query values are decoded.
      {"emulator listing",
       requestOf(
           "GET",
           "https://127.0.0.1:10000/devstoreaccount1/states?restype=container&comp=list&prefix=team%2Fa%2F",
           {{"x-ms-date", "Sun, 13 Dec 2026 07:00:00 GMT"}, {"x-ms-version", "2021-12-02"}}),
       "devstoreaccount1",
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Sun, 13 Dec 2026 07:00:00 GMT\nx-ms-version:2021-12-02\n"
       "/devstoreaccount1/devstoreaccount1/states\ncomp:list\nprefix:team/a/\nrestype:container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharedKeyStringToSign(c.request, c.account), c.expected);
  }
}

TEST(SharedKey, SignsWithHmacSha256OfTheDecodedKey) {
  // Computed independently (Python's hmac) for the documented example's string and the emulator's key.
  const std::string text =
      "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Sun, 11 Oct 2009 21:49:13 GMT\n"
      "x-ms-version:2009-09-19\n/myaccount/mycontainer\ncomp:metadata\nrestype:container\ntimeout:20";
  EXPECT_EQ(sharedKeySignature(DEV_KEY, text), "m649E40iEJ3QQyCg9/WI2Fa9zS+RB/2rEBcLJb0CKs0=");

  HttpRequest request = requestOf("GET", "https://acct.blob.core.windows.net/states/a.json", {});
  makeSharedKeyAuthorizer("acct", DEV_KEY)->authorize(request);
  ASSERT_TRUE(request.header("x-ms-date"));
  EXPECT_EQ(request.header("Authorization"),
            "SharedKey acct:" + sharedKeySignature(DEV_KEY, sharedKeyStringToSign(request, "acct")));
}

TEST(SharedKey, AKeyThatIsNotBase64IsRefusedWithoutShowingIt) {
  try {
    makeSharedKeyAuthorizer("acct", "not base64 secret!");
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

TEST(BearerAuthorizer, AsksForTheStorageScopeAndNeverSignsPlainHttp) {
  struct Recording : TokenCredential {
    std::string scope;
    AccessToken getToken(const std::string& wanted) override {
      scope = wanted;
      return {"tok", std::chrono::system_clock::now() + std::chrono::hours(1)};
    }
  };
  auto credential = std::make_shared<Recording>();
  auto authorizer = makeBearerAuthorizer(credential);
  HttpRequest request = requestOf("GET", "https://acct.blob.core.windows.net/states/a.json", {});
  authorizer->authorize(request);
  EXPECT_EQ(credential->scope, "https://storage.azure.com/.default");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  HttpRequest plain = requestOf("GET", "http://acct.blob.core.windows.net/states/a.json", {});
  EXPECT_THROW(authorizer->authorize(plain), ConfigError);
  EXPECT_FALSE(plain.header("Authorization"));
}

}  // namespace
}  // namespace dm::azure
