// Injected faults and throttling of the simulator, over a handler that counts what reaches it.
#include <gtest/gtest.h>

#include "dm/core/errors.hpp"
#include "sim/faults.hpp"
#include "sim/throttle.hpp"

namespace dm::sim {
namespace {

using std::chrono::milliseconds;

class CountingHandler : public Handler {
 public:
  azure::HttpResponse handle(const azure::HttpRequest&) override {
    ++calls;
    azure::HttpResponse response;
    response.status = 200;
    response.body = "{}";
    return response;
  }
  int calls = 0;
};

azure::HttpRequest request(const std::string& method, const std::string& path) {
  azure::HttpRequest r;
  r.method = method;
  r.url = "https://127.0.0.1:1" + path + "?api-version=2024-05-01";
  return r;
}

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*", "", true},
      {"*", "/a/b", true},
      {"/a/*", "/a/b/c", true},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a/b/d", false},
      {"*/subnets/*",
       "/subscriptions/s/resourceGroups/r/providers/Microsoft.Network/virtualNetworks/v/subnets/x", true},
      {"*/SUBNETS/*", "/x/subnets/y", true},
      {"*/subnets/*", "/x/subnets", false},
      {"/a?c", "/abc", true},
      {"/a?c", "/ac", false},
      {"/abc", "/abcd", false},
      {"**a", "bbba", true},
      {"*a*b*c*", "xaybzc", true},
      {"*a*b*c*", "xaycb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(Faults, ParseRefusesBadEntriesNamingThem) {
  struct Case {
    const char* json;
    const char* mention;
  };
  const std::vector<Case> cases = {
      {R"({"faults": 3})", "expected"},
      {R"([{"status": 503}])", "faults[0]: needs a \"path\""},
      {R"([{"path": "*"}])", "needs \"status\", \"delayMs\", \"drop\" or \"operation\""},
      {R"([{"path": "*", "method": "PUT", "operation": "Lost"}])",
       "\"operation\" must be \"Failed\" or \"Canceled\""},
      {R"([{"path": "*", "operation": "Failed"}])", "\"operation\" needs \"method\" PUT or DELETE"},
      {R"([{"path": "*", "method": "GET", "operation": "Failed"}])", "needs \"method\" PUT or DELETE"},
      {R"([{"path": "*", "method": "PUT", "operation": "Failed", "status": 500}])", "excludes \"status\""},
      {R"([{"path": "*", "status": 503}, {"path": "*", "status": 99}])", "faults[1]: \"status\" must be"},
      {R"([{"path": "*", "status": 503, "times": 0}])", "\"times\" must be"},
      {R"([{"path": "*", "drop": "yes"}])", "\"drop\" must be true or false"},
      {R"([{"path": "*", "drop": true, "status": 500}])", "exclude each other"},
      {R"([{"path": "*", "status": 500, "tims": 2}])", "unknown field \"tims\""},
      {R"([{"path": "*", "status": 429, "headers": {"Retry-After": 1}}])",
       "header \"Retry-After\" must be a text"},
  };
  for (const auto& c : cases) {
    try {
      FaultSet::parse(Document::parse(c.json));
      ADD_FAILURE() << c.json << ": accepted";
    } catch (const ConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos)
          << c.json << ": " << error.what();
    }
  }
}

struct Injector {
  std::shared_ptr<CountingHandler> inner = std::make_shared<CountingHandler>();
  std::shared_ptr<FaultSet> faults = std::make_shared<FaultSet>();
  std::vector<long long> slept;
  FaultInjector injector{inner, faults, [this](milliseconds d) { slept.push_back(d.count()); }};

  explicit Injector(const char* json) { faults->add(FaultSet::parse(Document::parse(json))); }
  int status(const std::string& method, const std::string& path) {
    return injector.handle(request(method, path)).status;
  }
};

TEST(Faults, StatusFaultFiresItsTimesForItsMethodAndPathOnly) {
  Injector h(R"({"faults": [{"method": "PUT", "path": "*/subnets/*", "status": 503, "times": 2,
                             "headers": {"Retry-After": "0"}}]})");
  EXPECT_EQ(h.status("GET", "/v/subnets/a"), 200) << "other method";
  EXPECT_EQ(h.status("PUT", "/v/routeTables/a"), 200) << "other path";
  const auto first = h.injector.handle(request("PUT", "/v/subnets/a"));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Retry-After"), "0");
  const auto body = Document::parse(first.body);
  EXPECT_EQ(body["error"]["code"], "ServiceUnavailable");
  EXPECT_EQ(h.status("put", "/v/SUBNETS/b"), 503) << "method and path ignore case";
  EXPECT_EQ(h.status("PUT", "/v/subnets/a"), 200) << "used up";
  EXPECT_EQ(h.inner->calls, 3);
  EXPECT_EQ(h.faults->describe()["faults"][0]["fired"], 2);
}

TEST(Faults, SkipLetsTheFirstMatchesThrough) {
  Injector h(R"([{"path": "/x", "status": 500, "skip": 2, "times": 1, "code": "Boom", "message": "m"}])");
  EXPECT_EQ(h.status("GET", "/x"), 200);
  EXPECT_EQ(h.status("GET", "/x"), 200);
  const auto faulted = h.injector.handle(request("GET", "/x"));
  EXPECT_EQ(faulted.status, 500);
  EXPECT_EQ(Document::parse(faulted.body), Document::parse(R"({"error":{"code":"Boom","message":"m"}})"));
  EXPECT_EQ(h.status("GET", "/x"), 200);
}

TEST(Faults, PersistentFaultNeverRunsOut) {
  Injector h(R"([{"path": "*", "status": 503}])");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(h.status("GET", "/a"), 503);
  EXPECT_EQ(h.inner->calls, 0);
}

TEST(Faults, DropThrowsTransportErrorAndDelayWaitsThenServes) {
  Injector h(R"([{"method": "DELETE", "path": "*", "drop": true, "times": 1},
                 {"method": "GET", "path": "*", "delayMs": 250, "times": 1}])");
  EXPECT_THROW(h.injector.handle(request("DELETE", "/p")), azure::TransportError);
  EXPECT_EQ(h.status("DELETE", "/p"), 200);
  EXPECT_EQ(h.status("GET", "/p"), 200);
  EXPECT_EQ(h.slept, (std::vector<long long>{250}));
  EXPECT_EQ(h.inner->calls, 2);
}

azure::HttpRequest as(const std::string& principal, const std::string& method, const std::string& path) {
  azure::HttpRequest r = request(method, path);
  r.setHeader("Authorization", "Bearer " + principal);
  return r;
}

Throttle::PrincipalOf byToken() {
  return [](const std::string& authorization) -> std::optional<std::string> {
    if (authorization.rfind("Bearer ", 0) != 0) return std::nullopt;
    return authorization.substr(7);
  };
}

TEST(Throttle, BucketsPerSubscriptionAndPrincipalUnderASubscriptionWideOne) {
  auto inner = std::make_shared<CountingHandler>();
  auto now = std::chrono::steady_clock::time_point{};
  ThrottleOptions options;
  options.enabled = true;
  options.reads = {2, 2};
  options.writes = {1, 1};
  options.subscriptionFactor = 1.5;  // the subscription's reads: 3, refilled 3/s
  Throttle throttle(inner, options, byToken(), [&now] { return now; });
  const std::string s1 = "/subscriptions/s1/resourceGroups/rg";
  const std::string s2 = "/subscriptions/s2/resourceGroups/rg";

  auto first = throttle.handle(as("a", "GET", s1));
  EXPECT_EQ(first.header("x-ms-ratelimit-remaining-subscription-reads"), "1");
  EXPECT_EQ(first.header("x-ms-ratelimit-remaining-subscription-global-reads"), "2");
  EXPECT_EQ(throttle.handle(as("a", "GET", s1)).header("x-ms-ratelimit-remaining-subscription-reads"), "0");
  const auto refused = throttle.handle(as("a", "GET", s1));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(Document::parse(refused.body)["error"]["code"], "SubscriptionRequestsThrottled");
  EXPECT_TRUE(refused.header("x-ms-request-id").has_value());
  EXPECT_TRUE(refused.header("x-ms-correlation-request-id").has_value());
  EXPECT_EQ(throttle.handle(as("a", "PUT", s1)).header("x-ms-ratelimit-remaining-subscription-writes"), "0")
      << "writes have their own bucket";
  EXPECT_EQ(throttle.handle(as("a", "DELETE", s1)).status, 200) << "and so have deletes";

  // Another principal has its own bucket, but the subscription's is shared: one more read empties it.
  const auto other = throttle.handle(as("b", "GET", s1));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("x-ms-ratelimit-remaining-subscription-reads"), "1");
  EXPECT_EQ(other.header("x-ms-ratelimit-remaining-subscription-global-reads"), "0");
  EXPECT_EQ(throttle.handle(as("b", "GET", s1)).status, 429) << "the subscription-wide bucket is empty";
  EXPECT_EQ(throttle.handle(as("a", "GET", s2)).status, 200) << "another subscription";

  now += milliseconds(499);
  EXPECT_EQ(throttle.handle(as("a", "GET", s1)).status, 429) << "a request sent too early is refused again";
  now += milliseconds(1);
  EXPECT_EQ(throttle.handle(as("a", "GET", s1)).status, 200);

  // Without a token the request passes on, to be refused by the handler's own check.
  const auto anonymous = throttle.handle(request("GET", s1));
  EXPECT_FALSE(anonymous.header("x-ms-ratelimit-remaining-subscription-reads").has_value());
  EXPECT_EQ(throttle.refused(), 3u);
  EXPECT_EQ(inner->calls, 8);
}

TEST(Throttle, TenantLevelRequestsFixedRetryAfterAndOff) {
  auto inner = std::make_shared<CountingHandler>();
  auto now = std::chrono::steady_clock::time_point{};
  ThrottleOptions options;
  options.enabled = true;
  options.writes = {1, 1};
  options.retryAfterSeconds = 0;
  Throttle fixed(inner, options, byToken(), [&now] { return now; });
  EXPECT_EQ(fixed.handle(as("a", "POST", "/providers/Microsoft.ResourceGraph/resources"))
                .header("x-ms-ratelimit-remaining-tenant-writes"),
            "0");
  const auto refused = fixed.handle(as("a", "POST", "/providers/Microsoft.ResourceGraph/resources"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "0");
  // Azure's defaults are in place by default, but only when turned on.
  ThrottleOptions defaults;
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.reads.size, 250);
  EXPECT_EQ(defaults.reads.refillPerSecond, 25);
  EXPECT_EQ(defaults.writes.size, 200);
  EXPECT_EQ(defaults.deletes.refillPerSecond, 10);
  EXPECT_EQ(defaults.subscriptionFactor, 15);
  Throttle off(inner, defaults, byToken(), [&now] { return now; });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(off.handle(as("a", "GET", "/subscriptions/s")).status, 200);
}

TEST(Throttle, BucketLimitsAreSizeSlashRate) {
  const auto limit = parseBucketLimit("250/25");
  EXPECT_EQ(limit.size, 250);
  EXPECT_EQ(limit.refillPerSecond, 25);
  EXPECT_EQ(parseBucketLimit("2/0.5").refillPerSecond, 0.5);
  for (const char* bad :
       {"", "250", "250/", "/25", "0/1", "1/0", "-1/2", "a/b", "1/2/3", "1 /2", "nan/1", "inf/1"}) {
    EXPECT_THROW(parseBucketLimit(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace dm::sim
