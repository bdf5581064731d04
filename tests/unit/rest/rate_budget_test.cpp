// The rate budget: requests go at once while Azure reports plenty left, and are spaced out per
// subscription and kind as a bucket runs low, so the refill keeps up; a 429 without counts empties it.
#include <gtest/gtest.h>

#include "azure/rest/rate_budget_transport.hpp"
#include "unit/rest/fake_transport.hpp"

namespace dm::azure::rest {
namespace {

using dm::testing::FakeTransport;
using dm::testing::reply;
using std::chrono::milliseconds;

const std::string SUB_A = "https://management.azure.com/subscriptions/aaaa/resourceGroups/rg/providers/x";
const std::string SUB_B = "https://management.azure.com/subscriptions/bbbb/providers/y";
const std::string SUB_C = "https://management.azure.com/subscriptions/cccc/resourceGroups/rg/providers/z";
const std::string TOKEN = "https://login.microsoftonline.com/tenant/oauth2/v2.0/token";

HttpRequest request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  return r;
}

// A fake clock that the fake sleep moves on.
struct Time {
  std::chrono::steady_clock::time_point now{};
  std::vector<milliseconds> waits;
};

TEST(RateBudget, SpacingGrowsAsTheBucketEmpties) {
  const RateBudgetOptions options;  // 100 left and above: no spacing; 0 left: 4 s
  EXPECT_EQ(RateBudgetTransport::spacing(options, 250), milliseconds(0));
  EXPECT_EQ(RateBudgetTransport::spacing(options, 100), milliseconds(0));
  EXPECT_EQ(RateBudgetTransport::spacing(options, 75), milliseconds(1000));
  EXPECT_EQ(RateBudgetTransport::spacing(options, 50), milliseconds(2000));
  EXPECT_EQ(RateBudgetTransport::spacing(options, 0), milliseconds(4000));
  EXPECT_EQ(RateBudgetTransport::spacing(options, -3), milliseconds(4000));
}

TEST(RateBudget, RequestsAreSpacedPerSubscriptionAndKindByWhatTheRepliesReport) {
  struct Step {
    const char* name;
    std::string method;
    std::string url;
    HttpHeaders replyHeaders;
    int status;
    milliseconds expectedWait;
    std::string replyBody = "";
  };
  const std::vector<Step> steps = {
      {"nothing known: at once",
       "GET",
       SUB_A,
       {{"x-ms-ratelimit-remaining-subscription-reads", "60"}},
       200,
       milliseconds(0)},
      // 60 reads left: reads of A are 1.6 s apart (nothing else has passed on the fake clock).
      {"reads of A spaced",
       "GET",
       SUB_A,
       {{"x-ms-ratelimit-remaining-subscription-reads", "150"}},
       200,
       milliseconds(1600)},
      {"plenty again: at once",
       "GET",
       SUB_A,
       {{"x-ms-ratelimit-remaining-subscription-reads", "149"}},
       200,
       milliseconds(0)},
      // The subscription-wide count is the lower: it rules.
      {"writes of A",
       "PUT",
       SUB_A,
       {{"x-ms-ratelimit-remaining-subscription-writes", "199"},
        {"x-ms-ratelimit-remaining-subscription-global-writes", "25"}},
       201,
       milliseconds(0)},
      {"writes of A spaced by the global count", "PUT", SUB_A, {}, 201, milliseconds(3000)},
      {"reads of A not slowed by its writes", "GET", SUB_A, {}, 200, milliseconds(0)},
      {"writes of B not slowed by A's",
       "PUT",
       SUB_B,
       {{"x-ms-ratelimit-remaining-subscription-writes", "150"}},
       201,
       milliseconds(0)},
      {"writes of B, refused", "PUT", SUB_B, {}, 429, milliseconds(0)},
      // A 429 without counts from a server that reports them: B's writes bucket is empty.
      {"writes of B after a 429", "PUT", SUB_B, {}, 200, milliseconds(4000)},
      // Refused because another operation on the resource runs: no throttling, C's writes go on at once.
      {"writes of C",
       "PUT",
       SUB_C,
       {{"x-ms-ratelimit-remaining-subscription-writes", "150"}},
       201,
       milliseconds(0)},
      {"writes of C, busy",
       "PUT",
       SUB_C,
       {},
       429,
       milliseconds(0),
       R"({"error": {"code": "RetryableErrorDueToAnotherOperation", "message": "busy"}})"},
      {"writes of C after the busy refusal", "PUT", SUB_C, {}, 200, milliseconds(0)},
      // A server that never reports counts (a token endpoint) is never slowed by its 429s.
      {"token endpoint, refused", "POST", TOKEN, {}, 429, milliseconds(0)},
      {"token endpoint again", "POST", TOKEN, {}, 200, milliseconds(0)},
      {"deletes are a bucket of their own",
       "DELETE",
       SUB_B,
       {{"x-ms-ratelimit-remaining-subscription-deletes", "junk"}},
       202,
       milliseconds(0)},
      {"a count that cannot be read changes nothing", "DELETE", SUB_B, {}, 202, milliseconds(0)},
      {"tenant requests",
       "GET",
       "https://management.azure.com/providers/Microsoft.Network/operations",
       {{"x-ms-ratelimit-remaining-tenant-reads", "0"}},
       200,
       milliseconds(0)},
      {"tenant requests spaced", "GET", "https://management.azure.com/tenants", {}, 200, milliseconds(4000)},
  };
  auto inner = std::make_shared<FakeTransport>();
  for (const auto& step : steps) inner->push(reply(step.status, step.replyHeaders, step.replyBody));
  auto time = std::make_shared<Time>();
  RateBudgetTransport budget(
      inner, {}, [time](milliseconds wait) { time->waits.push_back(wait), time->now += wait; },
      [time] { return time->now; });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    time->waits.clear();
    budget.send(request(step.method, step.url));
    EXPECT_EQ(time->waits.empty() ? milliseconds(0) : time->waits.front(), step.expectedWait);
  }
  EXPECT_EQ(inner->sent().size(), steps.size());
}

// Spacing is from the previous request of the bucket: time spent elsewhere counts.
TEST(RateBudget, TimeAlreadyPassedCountsTowardsTheSpacing) {
  auto inner = std::make_shared<FakeTransport>();
  inner->push(reply(200, {{"x-ms-ratelimit-remaining-subscription-reads", "0"}}));
  inner->repeatLast();
  auto time = std::make_shared<Time>();
  RateBudgetTransport budget(
      inner, {}, [time](milliseconds wait) { time->waits.push_back(wait), time->now += wait; },
      [time] { return time->now; });
  budget.send(request("GET", SUB_A));
  time->now += milliseconds(3000);
  budget.send(request("GET", SUB_A));
  ASSERT_EQ(time->waits.size(), 1u);
  EXPECT_EQ(time->waits[0], milliseconds(1000));
  time->now += milliseconds(5000);
  budget.send(request("GET", SUB_A));
  EXPECT_EQ(time->waits.size(), 1u);
}

}  // namespace
}  // namespace dm::azure::rest
