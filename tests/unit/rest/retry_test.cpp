// Retry policy and the retrying transport, over a scripted transport and a recording sleeper.
#include <gtest/gtest.h>

#include "azure/rest/retry_transport.hpp"
#include "unit/rest/fake_transport.hpp"

namespace dm::azure::rest {
namespace {

using dm::testing::dropped;
using dm::testing::FakeTransport;
using dm::testing::reply;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2026-12-12 12:00:00 UTC.
const system_clock::time_point NOON = system_clock::from_time_t(1797076800);

TEST(RetryPolicy, RetryableStatuses) {
  for (int status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(isRetryableStatus(status)) << status;
  for (int status : {200, 201, 202, 204, 400, 401, 403, 404, 409, 412, 501, 505}) {
    EXPECT_FALSE(isRetryableStatus(status)) << status;
  }
}

TEST(RetryPolicy, RetryAfterHeaders) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::optional<milliseconds> expected;
  };
  const std::vector<Case> cases = {
      {"seconds", {{"Retry-After", "7"}}, milliseconds(7000)},
      {"zero seconds", {{"Retry-After", "0"}}, milliseconds(0)},
      {"header name in any case", {{"rEtRy-aFtEr", "2"}}, milliseconds(2000)},
      {"surrounding blanks", {{"Retry-After", " 3 "}}, milliseconds(3000)},
      {"milliseconds header", {{"retry-after-ms", "250"}}, milliseconds(250)},
      {"x-ms milliseconds header", {{"x-ms-retry-after-ms", "40"}}, milliseconds(40)},
      {"milliseconds win over seconds", {{"Retry-After", "9"}, {"retry-after-ms", "15"}}, milliseconds(15)},
      {"x-ms wins over seconds", {{"Retry-After", "9"}, {"x-ms-retry-after-ms", "16"}}, milliseconds(16)},
      {"unreadable ms falls back to seconds", {{"retry-after-ms", "soon"}, {"Retry-After", "1"}}, milliseconds(1000)},
      {"HTTP date ahead", {{"Retry-After", "Sat, 12 Dec 2026 12:00:30 GMT"}}, milliseconds(30000)},
      {"HTTP date passed", {{"Retry-After", "Sat, 12 Dec 2026 11:59:00 GMT"}}, milliseconds(0)},
      {"negative", {{"Retry-After", "-5"}}, std::nullopt},
      {"fraction", {{"Retry-After", "1.5"}}, std::nullopt},
      {"garbage", {{"Retry-After", "later"}}, std::nullopt},
      {"empty", {{"Retry-After", ""}}, std::nullopt},
      {"absurdly long number", {{"Retry-After", "99999999999999999999"}}, std::nullopt},
      {"a year the clock cannot hold", {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfter(reply(429, c.headers), NOON), c.expected) << c.name;
  }
}

TEST(RetryPolicy, BackoffDoublesUpToTheCapWithBoundedJitter) {
  RetryOptions options;
  options.baseDelay = milliseconds(1000);
  options.maxDelay = milliseconds(5000);
  options.jitter = 0.2;
  struct Case {
    int retry;
    double random;
    long long expected;
  };
  const std::vector<Case> cases = {
      {1, 0.5, 1000}, {2, 0.5, 2000}, {3, 0.5, 4000}, {4, 0.5, 5000}, {40, 0.5, 5000},
      {1, 0.0, 800},  {1, 1.0, 1200}, {3, 0.0, 3200}, {4, 1.0, 6000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff(options, c.retry, c.random).count(), c.expected) << "retry " << c.retry << " r " << c.random;
  }
}

TEST(RetryPolicy, DelayDecision) {
  RetryOptions options;  // 3 retries, 1 s base, Retry-After honoured up to 5 minutes
  const auto ok = reply(200);
  const auto busy = reply(503);
  const auto throttled = reply(429, {{"Retry-After", "12"}});
  const auto tooLong = reply(429, {{"Retry-After", "3600"}});
  const auto notFound = reply(404, {{"Retry-After", "1"}});
  EXPECT_EQ(retryDelay(options, 1, &ok, 0.5, NOON), std::nullopt);
  EXPECT_EQ(retryDelay(options, 1, &busy, 0.5, NOON), milliseconds(1000));
  EXPECT_EQ(retryDelay(options, 3, &busy, 0.5, NOON), milliseconds(4000));
  EXPECT_EQ(retryDelay(options, 4, &busy, 0.5, NOON), std::nullopt) << "retries used up";
  EXPECT_EQ(retryDelay(options, 1, &throttled, 0.9, NOON), milliseconds(12000)) << "Retry-After wins, no jitter";
  EXPECT_EQ(retryDelay(options, 1, &tooLong, 0.5, NOON), std::nullopt) << "a wait beyond the bound surfaces";
  EXPECT_EQ(retryDelay(options, 1, &notFound, 0.5, NOON), std::nullopt) << "404 is final even with Retry-After";
  EXPECT_EQ(retryDelay(options, 2, nullptr, 0.5, NOON), milliseconds(2000)) << "transport failure";
}

// A RetryTransport over a script, with a sleeper that only records.
struct Harness {
  std::shared_ptr<FakeTransport> fake;
  std::vector<long long> slept;
  std::unique_ptr<RetryTransport> transport;

  explicit Harness(std::vector<dm::testing::Outcome> script, RetryOptions options = {}) {
    fake = std::make_shared<FakeTransport>(std::move(script));
    RetryHooks hooks;
    hooks.sleep = [this](milliseconds delay) { slept.push_back(delay.count()); };
    hooks.random = [] { return 0.5; };
    hooks.now = [] { return NOON; };
    transport = std::make_unique<RetryTransport>(fake, options, hooks);
  }

  HttpResponse send() {
    HttpRequest request;
    request.method = "PUT";
    request.url = "https://management.azure.com/subscriptions/s/x?api-version=1";
    request.body = "{\"a\":1}";
    return transport->send(request);
  }
};

TEST(RetryTransport, BacksOffOneTwoFourSecondsThenStops) {
  Harness h({reply(503)});
  h.fake->repeatLast();
  EXPECT_EQ(h.send().status, 503) << "the last reply is handed back after the retries";
  EXPECT_EQ(h.slept, (std::vector<long long>{1000, 2000, 4000}));
  EXPECT_EQ(h.fake->sent().size(), 4u);
}

TEST(RetryTransport, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<dm::testing::Outcome> script;
    int status;
    std::vector<long long> slept;
  };
  const std::vector<Case> cases = {
      {"success at once", {reply(200)}, 200, {}},
      {"429 with Retry-After 0 then success", {reply(429, {{"Retry-After", "0"}}), reply(200)}, 200, {0}},
      {"429 with Retry-After 2 then success", {reply(429, {{"Retry-After", "2"}}), reply(201)}, 201, {2000}},
      {"503 twice then success", {reply(503), reply(503), reply(200)}, 200, {1000, 2000}},
      {"dropped connection then success", {dropped(), reply(200)}, 200, {1000}},
      {"mixed transient failures", {reply(500), dropped(), reply(504), reply(204)}, 204, {1000, 2000, 4000}},
      {"404 is not retried", {reply(404), reply(200)}, 404, {}},
      {"409 is not retried", {reply(409), reply(200)}, 409, {}},
      {"wait beyond the bound is not retried", {reply(429, {{"Retry-After", "86400"}}), reply(200)}, 429, {}},
  };
  for (const auto& c : cases) {
    Harness h(c.script);
    EXPECT_EQ(h.send().status, c.status) << c.name;
    EXPECT_EQ(h.slept, c.slept) << c.name;
    EXPECT_EQ(h.fake->sent().size(), c.slept.size() + 1) << c.name;
  }
}

TEST(RetryTransport, PersistentConnectionFailureSurfacesAfterTheLastRetry) {
  Harness h({dropped()});
  h.fake->repeatLast();
  EXPECT_THROW(h.send(), TransportError);
  EXPECT_EQ(h.fake->sent().size(), 4u);
  EXPECT_EQ(h.slept, (std::vector<long long>{1000, 2000, 4000}));
}

TEST(RetryTransport, ResendsTheSameRequest) {
  Harness h({reply(502), reply(200)});
  h.send();
  const auto sent = h.fake->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, sent[0].method);
  EXPECT_EQ(sent[1].url, sent[0].url);
  EXPECT_EQ(sent[1].body, "{\"a\":1}");
}

TEST(RetryTransport, ZeroRetriesSendsOnce) {
  RetryOptions options;
  options.maxRetries = 0;
  Harness h({reply(503), reply(200)}, options);
  EXPECT_EQ(h.send().status, 503);
  EXPECT_TRUE(h.slept.empty());
}

}  // namespace
}  // namespace dm::azure::rest
