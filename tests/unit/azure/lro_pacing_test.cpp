// Polls of long-running operations placed by what earlier operations of the same kind showed.
#include "azure/lro_pacing.hpp"

#include <gtest/gtest.h>

#include <map>

#include "dm/azure/arm_pipeline.hpp"

namespace dm::azure {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Where a plan polls an operation that ends at `end`, each poll answered as the server would.
std::vector<Ms> pollsOf(LroPacing& pacing, Ms end, Ms cap = 30000ms) {
  PollPlan plan(pacing, "PUT subnets", cap);
  std::vector<Ms> polls;
  Ms now{0};
  for (int i = 0; i < 100; ++i) {
    now = plan.nextPollAt(now);
    polls.push_back(now);
    if (now >= end) {
      plan.done(now);
      return polls;
    }
    plan.running(now);
  }
  ADD_FAILURE() << "no end seen after 100 polls";
  return polls;
}

TEST(PollPlanTest, WhereEachPollGoes) {
  struct Case {
    std::string what;
    std::optional<LroPacing::Window> known;  // what the kind showed before
    Ms end;
    std::vector<Ms> polls;
  };
  const std::vector<Case> cases = {
      {"a kind never seen: a short first poll, then the time waited doubles",
       std::nullopt,
       700ms,
       {100ms, 200ms, 400ms, 800ms}},
      {"a narrow window: one poll at its upper end", LroPacing::Window{196ms, 200ms}, 198ms, {200ms}},
      {"a wide window ending earlier: the middle, and done there",
       LroPacing::Window{100ms, 400ms},
       240ms,
       {250ms}},
      {"a wide window ending later: the middle, then the upper end",
       LroPacing::Window{100ms, 400ms},
       300ms,
       {250ms, 400ms}},
      {"longer than ever before: steps from the tolerance, doubling",
       LroPacing::Window{196ms, 200ms},
       225ms,
       {200ms, 204ms, 212ms, 228ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LroPacing pacing;
    if (c.known) {
      // Two operations that showed exactly this window.
      pacing.finished("PUT subnets", std::nullopt, c.known->hi);
      pacing.finished("PUT subnets", c.known->lo, c.known->hi);
      ASSERT_EQ(pacing.window("PUT subnets")->lo, c.known->lo);
    }
    EXPECT_EQ(pollsOf(pacing, c.end), c.polls);
  }
}

TEST(PollPlanTest, NoGapIsLongerThanTheCapAndAPollLateForItsTimeGoesAtOnce) {
  LroPacing pacing;
  PollPlan plan(pacing, "DELETE virtualnetworkpeerings", 300ms);
  plan.running(250ms);
  EXPECT_EQ(plan.nextPollAt(250ms), 500ms);
  plan.running(500ms);
  EXPECT_EQ(plan.nextPollAt(500ms), 800ms) << "capped";
  EXPECT_EQ(plan.nextPollAt(900ms), 900ms) << "already past its time";
}

TEST(PollPlanTest, OperationsOfOneSteadyLengthCostOneOrTwoPollsAndAreSeenDoneWithinAFewPercent) {
  struct Case {
    std::string what;
    std::vector<Ms> ends;  // repeated
  };
  const std::vector<Case> cases = {
      {"200 ms every time", {200ms}},
      {"a little jitter", {195ms, 203ms, 199ms, 205ms, 197ms}},
      {"short operations", {12ms}},
      {"Azure-like subnet writes", {9800ms, 10200ms, 10100ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LroPacing pacing;
    std::size_t polls = 0;
    Ms late{0};
    Ms worked{0};
    const int warmUp = 12;
    for (int i = 0; i < 212; ++i) {
      const Ms end = c.ends[static_cast<std::size_t>(i) % c.ends.size()];
      const auto seen = pollsOf(pacing, end);
      if (i < warmUp) continue;
      polls += seen.size();
      late += seen.back() - end;
      worked += end;
      EXPECT_LE(seen.size(), 4u) << "operation " << i;
    }
    EXPECT_LE(static_cast<double>(polls) / 200, 2.0);
    // Seen done at most 3 % (with 1 ms of rounding per operation) after the ends, on the whole.
    EXPECT_LE(late.count(), worked.count() * 3 / 100 + 200)
        << late.count() << " ms late over " << worked.count();
  }
}

TEST(PollPlanTest, TheWindowFollowsOperationsThatGetShorterAndLonger) {
  LroPacing pacing;
  for (int i = 0; i < 30; ++i) pollsOf(pacing, 400ms);
  for (int i = 0; i < 30; ++i) pollsOf(pacing, 200ms);
  EXPECT_LE(pollsOf(pacing, 200ms).back(), 206ms);
  for (int i = 0; i < 30; ++i) pollsOf(pacing, 300ms);
  EXPECT_LE(pollsOf(pacing, 300ms).back(), 309ms);
}

// A Resource Manager of long-running operations on a clock the sleeps move: each PUT starts an operation
// that ends after its scripted time; its status link answers InProgress until then. Every request takes
// `roundTrip`.
class ScriptedOperations : public HttpTransport {
 public:
  ScriptedOperations(std::vector<Ms> durations, std::optional<std::string> retryAfter)
      : durations_(std::move(durations)), retryAfter_(std::move(retryAfter)) {}

  HttpResponse send(const HttpRequest& request) override {
    now += roundTrip;
    HttpHeaders headers;
    if (retryAfter_) headers.emplace_back("Retry-After", *retryAfter_);
    if (request.method == "PUT") {
      const std::string link = "https://management.azure.com/operations/" + std::to_string(ends_.size());
      Ms duration = durations_.at(ends_.size() % durations_.size());
      if (request.url.find("/virtualNetworkPeerings/") != std::string::npos) duration = peeringDuration;
      ends_[link] = now + duration;
      starts.push_back(now);
      headers.emplace_back("Azure-AsyncOperation", link);
      return HttpResponse{201, headers, "{}"};
    }
    ++polls;
    if (now < ends_.at(request.url)) return HttpResponse{200, headers, R"({"status":"InProgress"})"};
    seenLate.push_back(now - ends_.at(request.url));
    return HttpResponse{200, {}, R"({"status":"Succeeded"})"};
  }

  Ms now{0};
  Ms roundTrip{1};
  Ms peeringDuration{2000};
  std::vector<Ms> starts;
  std::vector<Ms> seenLate;  // how long after its end each operation was seen done
  std::vector<Ms> waits;     // every sleep
  int polls = 0;

 private:
  std::vector<Ms> durations_;
  std::optional<std::string> retryAfter_;
  std::map<std::string, Ms> ends_;
};

struct PacedPipeline {
  std::shared_ptr<ScriptedOperations> server;
  std::shared_ptr<ArmPipeline> pipeline;

  PacedPipeline(std::vector<Ms> durations, std::optional<std::string> retryAfter)
      : server(std::make_shared<ScriptedOperations>(std::move(durations), std::move(retryAfter))) {
    auto* scripted = server.get();
    pipeline = std::make_shared<ArmPipeline>(
        std::make_shared<StaticTokenCredential>("t"), "https://management.azure.com",
        "https://management.azure.com/.default", server, [scripted](Ms d) {
          scripted->waits.push_back(d);
          scripted->now += d;
        });
    pipeline->setClock([scripted] { return std::chrono::steady_clock::time_point(scripted->now); });
  }
  void putSubnets(int count) {
    for (int i = 0; i < count; ++i) {
      pipeline
          ->put("/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/subnets/s" +
                    std::to_string(i),
                "2024-05-01", Document::object())
          .wait();
    }
  }
};

TEST(LearningPollsTest, WritesWithoutAUsefulRetryAfterArePolledNearTheirEnd) {
  struct Case {
    std::string what;
    std::optional<std::string> retryAfter;
    Ms firstWait;
  };
  for (const Case& c :
       std::vector<Case>{{"Retry-After: 0", "0", 0ms}, {"no Retry-After", std::nullopt, 100ms}}) {
    SCOPED_TRACE(c.what);
    PacedPipeline paced({200ms}, c.retryAfter);
    paced.putSubnets(1);
    EXPECT_EQ(paced.server->waits.front(), c.firstWait) << "a short first poll, not the default 30 s";
    paced.putSubnets(499);
    // 500 subnets of 200 ms, one round trip for each PUT and its poll: the time left is waste.
    const Ms bound = 500 * (200ms + 2 * paced.server->roundTrip);
    EXPECT_LE(paced.server->now.count(), bound.count() * 105 / 100);
    EXPECT_LE(paced.server->polls, 2 * 500) << "one or two polls per write";
    Ms late{0};
    for (std::size_t i = 20; i < paced.server->seenLate.size(); ++i) late += paced.server->seenLate[i];
    EXPECT_LE(late.count(), 480 * 200 / 25) << "seen done within 4 % of the end, once learnt";
  }
}

TEST(LearningPollsTest, ARetryAfterAboveZeroIsNeverCutShort) {
  PacedPipeline paced({200ms}, "1");
  paced.putSubnets(5);
  for (const Ms wait : paced.server->waits) EXPECT_GE(wait, 1000ms);
  EXPECT_EQ(paced.server->polls, 5);
}

TEST(LearningPollsTest, EachKindLearnsItsOwnTime) {
  PacedPipeline paced({200ms}, "0");
  paced.putSubnets(20);
  // A delete of another kind, taking 2 s: polled as a kind never seen, and the subnets keep their pace.
  auto waitsBefore = paced.server->waits.size();
  const std::string peering =
      "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/"
      "virtualNetworkPeerings/p";
  paced.pipeline->put(peering, "2024-05-01", Document::object()).wait();  // first of its kind
  EXPECT_EQ(paced.server->waits.at(waitsBefore), 0ms) << "Retry-After: 0 followed";
  EXPECT_EQ(paced.server->waits.at(waitsBefore + 1), 100ms - paced.server->roundTrip) << "polled at 100 ms";
  waitsBefore = paced.server->waits.size();
  const int pollsBefore = paced.server->polls;
  paced.putSubnets(1);
  EXPECT_LE(paced.server->polls - pollsBefore, 2);
  EXPECT_GE(paced.server->waits.at(waitsBefore), 150ms);
}

}  // namespace
}  // namespace dm::azure
