/*
 * Tests the ARM request pipeline against a fake transport that replays queued replies and records
 * what was sent. The pipeline's sleeps go to a recorder that also advances a fake clock, so every
 * wait is checked as an exact list of durations and no test really sleeps. The tests cover URL
 * building and the bearer header, error mapping, paging over next links, refusing to send the
 * token to another host or over plain HTTP, and the long-running operation protocol: status links,
 * Location polling, provisioning state, backoff, wait limits and retries of writes refused while
 * another operation runs.
 */
#include "dm/azure/arm_pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "dm/core/errors.hpp"
#include "unit/azure/fake_transport.hpp"

namespace dm::azure {
namespace {

using testing::FakeTransport;
using testing::reply;
using namespace std::chrono_literals;

const std::string kEndpoint = "https://management.azure.com";
const std::string kToken = "tok-secret-123";
const std::string kRt = "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/routeTables/rt";

struct PipelineTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::vector<std::chrono::milliseconds> slept;
  // The fake clock reads only this value, and only the sleep recorder moves it, so time passes
  // exactly by the waits the pipeline asks for.
  std::chrono::steady_clock::time_point now{};  // moved on by the sleeps only

  /// A pipeline on the fake transport whose sleeps are recorded and make its only time; each one learns
  /// operation times afresh.
  std::shared_ptr<ArmPipeline> makePipeline() {
    // The scope is the endpoint plus "/.default", the form a token scope takes for the Resource
    // Manager.
    auto made = std::make_shared<ArmPipeline>(std::make_shared<StaticTokenCredential>(kToken), kEndpoint,
                                              kEndpoint + "/.default", transport,
                                              [this](std::chrono::milliseconds d) {
                                                slept.push_back(d);
                                                now += d;
                                              });
    // The clock is set after construction; any deadline the pipeline computes is measured from
    // this fake time.
    made->setClock([this] { return now; });
    return made;
  }
  std::shared_ptr<ArmPipeline> pipeline = makePipeline();

  std::vector<std::string> sentLines() const {
    std::vector<std::string> lines;
    for (const auto& r : transport->sent) lines.push_back(r.method + " " + r.url);
    return lines;
  }
};

TEST_F(PipelineTest, GetSendsBearerTokenAndApiVersion) {
  transport->enqueue(reply(200, R"({"name":"rt"})"));
  transport->enqueue(reply(200, R"({"name":"rt"})"));
  EXPECT_EQ(pipeline->get(kRt, "2024-05-01")["name"], "rt");
  pipeline->get(kRt + "?$expand=subnets", "2024-05-01");
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(transport->sent[0].url, kEndpoint + kRt + "?api-version=2024-05-01");
  // An existing query is kept and the version is joined to it with "&" rather than a second "?".
  EXPECT_EQ(transport->sent[1].url, kEndpoint + kRt + "?$expand=subnets&api-version=2024-05-01");
  // The header is looked up here in lower case and in the paging test capitalized, so both
  // spellings must find the same header.
  EXPECT_EQ(transport->sent[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(transport->sent[0].method, "GET");
}

TEST_F(PipelineTest, ErrorRepliesBecomeAzureErrors) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // The code and message are read from a nested "error" object or from the top level; an empty or
  // non-JSON body yields "HttpStatusNNN" with a generic message.
  const std::vector<Case> cases = {
      {404, R"({"error":{"code":"ResourceNotFound","message":"The Resource 'rt' was not found."}})",
       "ResourceNotFound", "The Resource 'rt' was not found."},
      {400, R"({"error":{"code":"InvalidResourceReference","message":"bad ref","details":[{"code":"x"}]}})",
       "InvalidResourceReference", "bad ref"},
      {409, R"({"code":"ScopeLocked","message":"locked"})", "ScopeLocked", "locked"},
      {503, "", "HttpStatus503", "The request failed with HTTP status 503."},
      {502, "<html>bad gateway</html>", "HttpStatus502", "The request failed with HTTP status 502."},
  };
  for (const auto& c : cases) {
    transport->enqueue(reply(c.status, c.body, {{"x-ms-request-id", "req-1"}}));
    try {
      pipeline->get(kRt, "2024-05-01");
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const AzureError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(std::string(e.what()), "(" + c.code + ") " + c.message);
      EXPECT_EQ(e.requestId(), "req-1");
      // The error text must never carry the bearer token.
      EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
    }
  }
}

TEST_F(PipelineTest, ListFollowsNextLinkToTheEnd) {
  const std::string page2 =
      kEndpoint +
      "/subscriptions/s/providers/Microsoft.Network/routeTables?api-version=2024-05-01&$skiptoken=2";
  const std::string page3 =
      kEndpoint +
      "/subscriptions/s/providers/Microsoft.Network/routeTables?api-version=2024-05-01&$skiptoken=3";
  transport->enqueue(
      reply(200, Document{{"value", {{{"name", "a"}}, {{"name", "b"}}}}, {"nextLink", page2}}.dump()));
  // An empty page is not the end: its next link is still followed, and only a null next link stops
  // the listing, giving a, b and then c.
  transport->enqueue(reply(200, Document{{"value", Document::array()}, {"nextLink", page3}}.dump()));
  transport->enqueue(reply(200, Document{{"value", {{{"name", "c"}}}}, {"nextLink", nullptr}}.dump()));
  const auto items = pipeline->list("/subscriptions/s/providers/Microsoft.Network/routeTables", "2024-05-01");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["name"], "c");
  EXPECT_EQ(sentLines(),
            (std::vector<std::string>{
                "GET " + kEndpoint +
                    "/subscriptions/s/providers/Microsoft.Network/routeTables?api-version=2024-05-01",
                "GET " + page2, "GET " + page3}));
  EXPECT_EQ(transport->sent[2].header("Authorization"), "Bearer " + kToken);
}

TEST_F(PipelineTest, ListStopsOnACircleOfNextLinksAndOnAFailedPage) {
  const std::string self = kEndpoint + "/p?api-version=1";
  // Both pages link back to the same URL, so the second visit is spotted as a loop and the listing
  // throws instead of requesting it a third time.
  transport->enqueue(reply(200, Document{{"value", Document::array()}, {"nextLink", self}}.dump()));
  transport->enqueue(reply(200, Document{{"value", Document::array()}, {"nextLink", self}}.dump()));
  EXPECT_THROW(pipeline->list("/p", "1"), AzureError);

  transport->enqueue(reply(200, Document{{"value", {1}}, {"nextLink", kEndpoint + "/p2"}}.dump()));
  // A failing later page throws its own error; the item from the first page is not returned as a
  // partial result.
  transport->enqueue(reply(429, R"({"error":{"code":"TooManyRequests","message":"slow down"}})"));
  try {
    pipeline->list("/q", "1");
    ADD_FAILURE();
  } catch (const AzureError& e) {
    EXPECT_EQ(e.code(), "TooManyRequests");
  }
}

TEST_F(PipelineTest, TokenIsNeverSentToAnotherHost) {
  transport->enqueue(
      reply(200, Document{{"value", Document::array()}, {"nextLink", "https://evil.example/p"}}.dump()));
  try {
    pipeline->list("/p", "1");
    ADD_FAILURE();
  } catch (const AzureError& e) {
    EXPECT_EQ(e.code(), "UntrustedUrl");
  }
  EXPECT_EQ(transport->sent.size(), 1u);
}

TEST_F(PipelineTest, TokenIsNeverSentOverPlainHttp) {
  // Same host, but a link without TLS would put the bearer token on the wire in clear text.
  const std::string plain = "http://management.azure.com/subscriptions/s/p?api-version=1";
  transport->enqueue(reply(200, Document{{"value", Document::array()}, {"nextLink", plain}}.dump()));
  try {
    pipeline->list("/p", "1");
    ADD_FAILURE() << "a plain-http next link was followed";
  } catch (const AzureError& e) {
    EXPECT_EQ(e.code(), "UntrustedUrl");
  }
  EXPECT_EQ(transport->sent.size(), 1u);

  transport->sent.clear();
  // The status link of a write is checked the same way: result() throws before polling it, leaving
  // the PUT as the only request.
  transport->enqueue(reply(201, "", {{"Azure-AsyncOperation", plain}, {"Retry-After", "0"}}));
  auto operation = pipeline->put(kRt, "2024-05-01", Document::object());
  try {
    operation.result();
    ADD_FAILURE() << "a plain-http status link was polled";
  } catch (const AzureError& e) {
    EXPECT_EQ(e.code(), "UntrustedUrl");
  }
  EXPECT_EQ(transport->sent.size(), 1u);
}

TEST_F(PipelineTest, AnOperationThatNeverEndsStopsAtTheWaitLimit) {
  const std::string async =
      kEndpoint + "/subscriptions/s/providers/Microsoft.Network/locations/westus/operations/op9";
  struct Case {
    std::string what;
    std::optional<std::chrono::milliseconds> limit;  // nullopt: the default
    HttpHeaders wait;                                // on every reply
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // With a 100 ms limit and 30 ms asked for, waits run 30, 30, 30 (90 ms in all), then the last is
  // cut to the 10 ms left; four polls follow four waits, five requests in all.
  const std::vector<Case> cases = {
      {"polls until the limit, the last wait cut to what is left",
       100ms,
       {{"retry-after-ms", "30"}},
       {30ms, 30ms, 30ms, 10ms}},
      {"a wait of years asked for is cut to the default limit of an hour",
       std::nullopt,
       {{"Retry-After", "999999999"}},
       {3600000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->sent.clear();
    slept.clear();
    auto headers = c.wait;
    headers.emplace_back("Azure-AsyncOperation", async);
    transport->enqueue(reply(201, "", headers));
    for (std::size_t i = 0; i < c.sleeps.size(); ++i)
      transport->enqueue(reply(200, R"({"status":"InProgress"})", c.wait));
    auto local = makePipeline();
    if (c.limit) local->setMaxOperationWait(*c.limit);
    auto operation = local->put(kRt, "2024-05-01", Document::object());
    try {
      operation.result();
      ADD_FAILURE() << "a never-ending operation returned";
    } catch (const AzureError& e) {
      EXPECT_EQ(e.code(), "OperationTimedOut");
      EXPECT_NE(e.message().find(kRt), std::string::npos) << e.message();
    }
    EXPECT_EQ(slept, c.sleeps);
    EXPECT_EQ(transport->sent.size(), c.sleeps.size() + 1);
    // Every queued reply is used, so the pipeline polled exactly once after each wait and never
    // past the deadline.
    EXPECT_EQ(transport->pending(), 0u);
  }
}

TEST_F(PipelineTest, AStateAzureDoesNotDocumentIsPolledToTheDeadlineThenReportedAsFailed) {
  const std::string async =
      kEndpoint + "/subscriptions/s/providers/Microsoft.Network/locations/westus/operations/op10";
  struct Case {
    std::string what;
    bool viaStatusUrl;  // else the resource's own provisioningState
    std::string state;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"unknown operation status", true, "Pending-Review", "OperationStateUnknown"},
      {"unknown provisioning state", false, "Stuck", "OperationStateUnknown"},
      {"documented running state, other case", true, "inprogress", "OperationTimedOut"},
      {"documented running provisioning state", false, "Updating", "OperationTimedOut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->sent.clear();
    slept.clear();
    const std::string body = c.viaStatusUrl ? R"({"status":")" + c.state + R"("})"
                                            : R"({"properties":{"provisioningState":")" + c.state + R"("}})";
    if (c.viaStatusUrl) {
      transport->enqueue(reply(201, "", {{"Azure-AsyncOperation", async}, {"retry-after-ms", "40"}}));
    } else {
      // Without a status link, a PUT answered 200 whose provisioningState is not terminal is
      // polled on the resource itself.
      transport->enqueue(reply(200, body, {{"retry-after-ms", "40"}}));
    }
    for (int i = 0; i < 3; ++i) transport->enqueue(reply(200, body, {{"retry-after-ms", "40"}}));
    auto local = makePipeline();
    local->setMaxOperationWait(120ms);
    auto operation = local->put(kRt, "2024-05-01", Document::object());
    try {
      operation.wait();
      ADD_FAILURE() << "an operation in state " << c.state << " was taken as done";
    } catch (const AzureError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(e.message().find(kRt), std::string::npos) << e.message();
      if (c.code == "OperationStateUnknown") {
        EXPECT_NE(e.message().find("'" + c.state + "', which Azure does not document"), std::string::npos)
            << e.message();
      }
    }
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{40ms, 40ms, 40ms})) << "polled to the deadline";
    // After the error the operation still counts as not done.
    EXPECT_FALSE(operation.done());
  }
}

TEST_F(PipelineTest, AWriteRefusedWhileAnotherOperationRunsIsSentAgainAfterIt) {
  const std::string busy =
      R"({"error":{"code":"AnotherOperationInProgress","message":"Another operation on this or dependent resource )"
      R"(is in progress. To retrieve status of the operation use uri: https://management.azure.com/x."}})";
  const std::string serialized =
      R"({"error":{"code":"RetryableErrorDueToAnotherOperation","message":"busy"}})";
  struct Case {
    std::string what;
    std::string method;
    std::vector<HttpResponse> replies;
    std::optional<std::chrono::milliseconds> limit;
    std::string thrown;  // empty: the write goes through
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"a PUT refused twice waits as asked, the second time at least a quarter of the wait so far",
       "PUT",
       {reply(409, busy, {{"Retry-After", "2"}}), reply(429, serialized, {{"Retry-After", "0"}}),
        reply(200, R"({"id":"x","properties":{"provisioningState":"Succeeded"}})")},
       std::nullopt,
       "",
       {2000ms, 500ms}},
      {"a DELETE too",
       "DELETE",
       {reply(409, busy, {{"Retry-After", "1"}}), reply(204)},
       std::nullopt,
       "",
       {1000ms}},
      {"refused past the wait limit: the refusal is the caller's, never a success",
       "PUT",
       {reply(409, busy, {{"Retry-After", "2"}}), reply(409, busy, {{"Retry-After", "2"}}),
        reply(409, busy, {{"Retry-After", "2"}})},
       3000ms,
       "AnotherOperationInProgress",
       {2000ms, 1000ms}},
      {"another conflict is not retried",
       "PUT",
       {reply(409, R"({"error":{"code":"Conflict","message":"no"}})", {{"Retry-After", "1"}})},
       std::nullopt,
       "Conflict",
       {}},
      {"nor is throttling here: the transport's retries own it",
       "PUT",
       {reply(429, R"({"error":{"code":"SubscriptionRequestsThrottled","message":"later"}})",
              {{"Retry-After", "1"}})},
       std::nullopt,
       "SubscriptionRequestsThrottled",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->sent.clear();
    slept.clear();
    for (const auto& r : c.replies) transport->enqueue(r);
    if (c.limit) pipeline->setMaxOperationWait(*c.limit);
    try {
      if (c.method == "PUT") {
        pipeline->put(kRt, "2024-05-01", Document{{"location", "westus"}}).wait();
      } else {
        pipeline->del(kRt, "2024-05-01").wait();
      }
      EXPECT_TRUE(c.thrown.empty()) << "reported done";
    } catch (const AzureError& e) {
      EXPECT_EQ(e.code(), c.thrown);
    }
    EXPECT_EQ(slept, c.sleeps);
    EXPECT_EQ(transport->sent.size(), c.replies.size());
    for (const auto& sent : transport->sent) {
      EXPECT_EQ(sent.method, c.method);
      // Each retry resends the same method and the same body unchanged.
      EXPECT_EQ(sent.body, c.method == "PUT" ? R"({"location":"westus"})" : "") << "the same request again";
    }
    EXPECT_EQ(transport->pending(), 0u);
    // The pipeline is shared across cases, so the limit a case set is put back to one hour before
    // the next case.
    pipeline->setMaxOperationWait(std::chrono::hours(1));
  }
}

TEST_F(PipelineTest, AReplyThatIsNotAJsonObjectIsAnErrorNotAnEmptyAnswer) {
  // A proxy's page or a body cut short must not read as "no such items" or as an empty resource.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"empty", ""},
      {"html", "<html>maintenance</html>"},
      {"cut short", R"({"value":[{"name":"a"})"},
      {"an array", "[1,2]"},
      {"a string", R"("ok")"},
  };
  // Every body is tried on get, list and post; each must throw InvalidResponse that keeps the
  // request id, rather than read as empty.
  const std::vector<std::string> calls = {"get", "list", "post"};
  for (const auto& [what, body] : bodies) {
    for (const auto& call : calls) {
      SCOPED_TRACE(call + " answered " + what);
      transport->enqueue(reply(200, body, {{"x-ms-request-id", "req-7"}}));
      try {
        if (call == "get") {
          pipeline->get(kRt, "1");
        } else if (call == "list") {
          pipeline->list(kRt, "1");
        } else {
          pipeline->post("/providers/Microsoft.ResourceGraph/resources", "1", Document::object());
        }
        ADD_FAILURE() << "read as an answer";
      } catch (const AzureError& e) {
        EXPECT_EQ(e.code(), "InvalidResponse");
        EXPECT_EQ(e.requestId(), "req-7");
      }
    }
  }
  // A later page whose items are not a list.
  transport->enqueue(reply(200, Document{{"value", {1}}, {"nextLink", kEndpoint + "/p2"}}.dump()));
  // A later page whose "value" is an object rather than a list is also an error, not an empty
  // page.
  transport->enqueue(reply(200, R"({"value":{"name":"a"}})"));
  try {
    pipeline->list("/p", "1");
    ADD_FAILURE() << "a page without a list was read as empty";
  } catch (const AzureError& e) {
    EXPECT_EQ(e.code(), "InvalidResponse");
  }
  EXPECT_EQ(transport->pending(), 0u);
}

TEST_F(PipelineTest, APlainHttpEndpointIsRefusedBeforeAnyTokenIsSent) {
  // No sleep function is passed here; the request must be refused before any sleep or send could
  // happen.
  auto plain =
      std::make_shared<ArmPipeline>(std::make_shared<StaticTokenCredential>(kToken),
                                    "http://management.azure.com", kEndpoint + "/.default", transport);
  // ConfigError, not AzureError: an http endpoint is a setup mistake, found before a token is
  // fetched or sent.
  EXPECT_THROW(plain->get(kRt, "1"), ConfigError);
  EXPECT_THROW(plain->del(kRt, "1"), ConfigError);
  EXPECT_TRUE(transport->sent.empty());
}

// One long-running operation scenario: the queued replies, the URLs polled after the first
// request, the exact waits, and either the result or the error code expected.
struct LroCase {
  std::string what;
  std::string method;
  std::vector<HttpResponse> replies;  // the first is the answer to the PUT or DELETE
  std::vector<std::string> polled;    // URLs requested after it, in order
  std::vector<std::chrono::milliseconds> sleeps;
  Document result;   // expected result(); ignored when `code` is set
  std::string code;  // expected AzureError code
};

TEST_F(PipelineTest, LongRunningOperationsFollowTheArmProtocol) {
  const std::string async =
      kEndpoint +
      "/subscriptions/s/providers/Microsoft.Network/locations/westus/operations/op1?api-version=2024-05-01";
  const std::string location = kEndpoint +
                               "/subscriptions/s/providers/Microsoft.Network/locations/westus/"
                               "operationResults/op1?api-version=2024-05-01";
  const std::string resource = kEndpoint + kRt + "?api-version=2024-05-01";
  const Document finalBody = {{"name", "rt"}, {"properties", {{"provisioningState", "Succeeded"}}}};
  const Document updating = {{"name", "rt"}, {"properties", {{"provisioningState", "Updating"}}}};
  const std::vector<LroCase> cases = {
      {"200 is done", "PUT", {reply(200, finalBody.dump())}, {}, {}, finalBody, ""},
      {"201 with async status until Succeeded, then the resource",
       "PUT",
       {reply(201, updating.dump(), {{"Azure-AsyncOperation", async}, {"Retry-After", "2"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "5"}}),
        reply(200, R"({"status":"Succeeded"})"), reply(200, finalBody.dump())},
       {async, async, resource},
       {2000ms, 5000ms},
       finalBody,
       ""},
      {"async status Failed carries the operation's error",
       "PUT",
       {reply(201, updating.dump(), {{"Azure-AsyncOperation", async}, {"Retry-After", "0"}}),
        reply(200,
              R"({"status":"Failed","error":{"code":"InUseRouteTableCannotBeDeleted","message":"in use"}})")},
       {async},
       {0ms},
       nullptr,
       "InUseRouteTableCannotBeDeleted"},
      {"Retry-After 0 on every poll of a kind never seen: the first poll at once, then after 100 ms, then "
       "the time waited doubles; a short wait asked for is spaced by the floor",
       "PUT",
       {reply(201, updating.dump(), {{"Azure-AsyncOperation", async}, {"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}),
        reply(200, R"({"status":"InProgress"})", {{"retry-after-ms", "3"}}),
        reply(200, R"({"status":"Succeeded"})"), reply(200, finalBody.dump())},
       {async, async, async, async, async, async, async, async, resource},
       {0ms, 100ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 800ms},
       finalBody,
       ""},
      {"a long wait asked for is kept between the polls of a kind never seen",
       "DELETE",
       {reply(202, "", {{"Location", location}, {"Retry-After", "0"}}),
        reply(202, "", {{"Retry-After", "0"}}), reply(202, "", {{"Retry-After", "2"}}),
        reply(202, "", {{"Retry-After", "0"}}), reply(204)},
       {location, location, location, location},
       {0ms, 100ms, 2000ms, 2100ms},
       nullptr,
       ""},
      {"async status Canceled without an error object",
       "DELETE",
       {reply(202, "", {{"Azure-AsyncOperation", async}, {"retry-after-ms", "150"}}),
        reply(200, R"({"status":"Canceled"})")},
       {async},
       {150ms},
       nullptr,
       "Canceled"},
      {"status that cannot be read is an error",
       "PUT",
       {reply(201, "", {{"Azure-AsyncOperation", async}, {"Retry-After", "1"}}),
        reply(500, R"({"error":{"code":"InternalServerError","message":"boom"}})")},
       {async},
       {1000ms},
       nullptr,
       "InternalServerError"},
      {"Retry-After as an HTTP date already past polls at once, not after the default interval",
       "DELETE",
       {reply(202, "", {{"Location", location}, {"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
        reply(204)},
       {location},
       {0ms},
       nullptr,
       ""},
      {"delete via Location: 202 until 204",
       "DELETE",
       {reply(202, "", {{"Location", location}, {"Retry-After", "1"}}),
        reply(202, "", {{"Retry-After", "3"}}), reply(204)},
       {location, location},
       {1000ms, 3000ms},
       nullptr,
       ""},
      {"put via Location with an empty final reply reads the resource",
       "PUT",
       {reply(202, "", {{"Location", location}, {"Retry-After", "0"}}), reply(200, ""),
        reply(200, finalBody.dump())},
       {location, resource},
       {0ms},
       finalBody,
       ""},
      {"201 without headers polls provisioningState",
       "PUT",
       {reply(201, updating.dump(), {{"Retry-After", "4"}}), reply(200, finalBody.dump())},
       {resource},
       {4000ms},
       finalBody,
       ""},
      {"delete answered 204 at once", "DELETE", {reply(204)}, {}, {}, nullptr, ""},
      {"a final read that is not JSON is an error, not an empty resource",
       "PUT",
       {reply(201, updating.dump(), {{"Azure-AsyncOperation", async}, {"Retry-After", "0"}}),
        reply(200, R"({"status":"Succeeded"})"), reply(200, "<html>maintenance</html>")},
       {async, resource},
       {0ms},
       nullptr,
       "InvalidResponse"},
      {"terminal states are read without regard to case",
       "PUT",
       {reply(201, updating.dump(), {{"Azure-AsyncOperation", async}, {"Retry-After", "0"}}),
        reply(200, R"({"status":"succeeded"})"), reply(200, finalBody.dump())},
       {async, resource},
       {0ms},
       finalBody,
       ""},
      {"a lower-case failed status is a failure",
       "DELETE",
       {reply(202, "", {{"Azure-AsyncOperation", async}, {"Retry-After", "0"}}),
        reply(200, R"({"status":"failed","error":{"code":"AnotherOperationInProgress","message":"busy"}})")},
       {async},
       {0ms},
       nullptr,
       "AnotherOperationInProgress"},
      {"a provisioning state in lower case ends the wait",
       "PUT",
       {reply(201, updating.dump(), {{"Retry-After", "1"}}),
        reply(200, R"({"name":"rt","properties":{"provisioningState":"succeeded"}})")},
       {resource},
       {1000ms},
       Document{{"name", "rt"}, {"properties", {{"provisioningState", "succeeded"}}}},
       ""},
      {"an update answered 200 with a status link is still followed",
       "PUT",
       {reply(200, updating.dump(), {{"Azure-AsyncOperation", async}, {"Retry-After", "1"}}),
        reply(200, R"({"status":"Succeeded"})"), reply(200, finalBody.dump())},
       {async, resource},
       {1000ms},
       finalBody,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->sent.clear();
    slept.clear();
    for (const auto& r : c.replies) transport->enqueue(r);
    // Each case gets a fresh pipeline, so operation times learned in one case do not change the
    // waits of the next.
    pipeline = makePipeline();
    auto operation =
        c.method == "PUT" ? pipeline->put(kRt, "2024-05-01", finalBody) : pipeline->del(kRt, "2024-05-01");
    // put() and del() only send the first request; polling happens in result() or wait(), so
    // nothing is done yet.
    EXPECT_FALSE(operation.done());
    if (c.code.empty()) {
      EXPECT_EQ(operation.result(), c.result);
      EXPECT_TRUE(operation.done());
    } else {
      try {
        operation.result();
        ADD_FAILURE() << "no error";
      } catch (const AzureError& e) {
        EXPECT_EQ(e.code(), c.code);
      }
    }
    std::vector<std::string> polled;
    for (std::size_t i = 1; i < transport->sent.size(); ++i) polled.push_back(transport->sent[i].url);
    EXPECT_EQ(polled, c.polled);
    EXPECT_EQ(slept, c.sleeps);
    // Every queued reply must be used, so no poll was left out and none was added.
    EXPECT_EQ(transport->pending(), 0u);
    while (transport->pending()) transport->send(HttpRequest{});
  }
}

// result() is cached: the second call sends nothing, leaving the PUT, one status poll and one
// resource read.
TEST_F(PipelineTest, ResultIsReadOnceAndPutSendsTheBody) {
  transport->enqueue(reply(201, "", {{"Azure-AsyncOperation", kEndpoint + "/op"}, {"Retry-After", "0"}}));
  transport->enqueue(reply(200, R"({"status":"Succeeded"})"));
  transport->enqueue(reply(200, R"({"name":"rt"})"));
  auto operation = pipeline->put(kRt, "2024-05-01", Document{{"location", "westus"}});
  // The body goes out as JSON with a JSON content type on the first request.
  EXPECT_EQ(Document::parse(transport->sent[0].body), (Document{{"location", "westus"}}));
  EXPECT_EQ(transport->sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(operation.result()["name"], "rt");
  EXPECT_EQ(operation.result()["name"], "rt");
  EXPECT_EQ(transport->sent.size(), 3u);
}

TEST_F(PipelineTest, WaitPollsToTheEndWithoutReadingTheResourceAndResultStillReadsItOnce) {
  const std::string status = kEndpoint + "/op";
  transport->enqueue(reply(201, "", {{"Azure-AsyncOperation", status}, {"Retry-After", "0"}}));
  transport->enqueue(reply(200, R"({"status":"InProgress"})", {{"Retry-After", "0"}}));
  transport->enqueue(reply(200, R"({"status":"Succeeded"})"));
  auto operation = pipeline->put(kRt, "2024-05-01", Document::object());
  // wait() polls only to the terminal status; a second wait() sends nothing, and the resource is
  // not read.
  operation.wait();
  operation.wait();
  ASSERT_EQ(transport->sent.size(), 3u) << "wait() must stop at the terminal status";
  EXPECT_EQ(transport->sent[2].url, status);

  transport->enqueue(reply(200, R"({"name":"rt"})"));
  // After wait(), result() still reads the resource once and keeps it, so the second call adds no
  // request.
  EXPECT_EQ(operation.result()["name"], "rt");
  EXPECT_EQ(operation.result()["name"], "rt");
  ASSERT_EQ(transport->sent.size(), 4u);
  EXPECT_EQ(transport->sent[3].url, kEndpoint + kRt + "?api-version=2024-05-01");
}

TEST_F(PipelineTest, WaitRaisesTheOperationsFailure) {
  transport->enqueue(reply(201, "", {{"Azure-AsyncOperation", kEndpoint + "/op"}, {"Retry-After", "0"}}));
  transport->enqueue(
      reply(200, R"({"status":"Failed","error":{"code":"InUseSubnetCannotBeUpdated","message":"m"}})"));
  auto operation = pipeline->put(kRt, "2024-05-01", Document::object());
  try {
    // wait() throws the operation's own error code, just as result() does.
    operation.wait();
    ADD_FAILURE() << "a failed operation passed for done";
  } catch (const AzureError& e) {
    EXPECT_EQ(e.code(), "InUseSubnetCannotBeUpdated");
  }
}

// A write refused on its first reply throws from put() itself, before any operation object exists,
// and nothing is polled.
TEST_F(PipelineTest, RefusedWriteThrowsBeforeAnyPolling) {
  transport->enqueue(
      reply(400, R"({"error":{"code":"InvalidResourceReference","message":"no such table"}})"));
  EXPECT_THROW(pipeline->put(kRt, "2024-05-01", Document::object()), AzureError);
  EXPECT_EQ(transport->sent.size(), 1u);
}

}  // namespace
}  // namespace dm::azure
