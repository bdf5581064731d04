// 200 subnet route-table switches through the REST client against the simulator's HTTPS door, with
// long-running operations that take 50 ms and answer Retry-After: 0. Reports requests per subnet and
// the wall time against the simulator's own delays plus one round trip per request.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "azure/rest/curl_transport.hpp"
#include "azure/rest/request_id_transport.hpp"
#include "azure/rest/retry_transport.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/azure/arm_pipeline.hpp"
#include "dm/azure/network_client.hpp"
#include "sim/arm_handler.hpp"
#include "sim/cloud.hpp"
#include "sim/https_server.hpp"

namespace {

using namespace dm;
constexpr int SUBNETS = 200;
constexpr int LRO_DELAY_MS = 50;
const std::string RG = "/subscriptions/sub-1/resourceGroups/rg-1";

Document routeTable(const std::string& name) {
  return {{"id", RG + "/providers/Microsoft.Network/routeTables/" + name},
          {"name", name},
          {"type", "Microsoft.Network/routeTables"},
          {"location", "westus"},
          {"properties", {{"routes", Document::array()}}}};
}

Document topology() {
  Document subnets = Document::array();
  for (int i = 0; i < SUBNETS; ++i) {
    subnets.push_back({{"name", "s" + std::to_string(i)},
                       {"properties",
                        {{"addressPrefix", "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24"},
                         {"routeTable", {{"id", RG + "/providers/Microsoft.Network/routeTables/rt-orig"}}}}}});
  }
  Document vnet = {{"id", RG + "/providers/Microsoft.Network/virtualNetworks/spoke"},
                   {"name", "spoke"},
                   {"type", "Microsoft.Network/virtualNetworks"},
                   {"location", "westus"},
                   {"properties", {{"addressSpace", {{"addressPrefixes", {"10.0.0.0/8"}}}}, {"subnets", subnets}}}};
  return {{"resources", {routeTable("rt-orig"), routeTable("rt-new"), vnet}}};
}

void BM_RestSubnetSwitch(benchmark::State& state) {
  const auto certDir = std::filesystem::temp_directory_path() / "dm-bench-rest-certs";
  const sim::CertFiles certs = sim::ensureCertificates(certDir);
  for (auto _ : state) {
    auto cloud = std::make_shared<sim::SimCloud>();
    cloud->load(topology());
    sim::ArmHandlerOptions options;
    options.operationDelay = std::chrono::milliseconds(LRO_DELAY_MS);
    options.retryAfterSeconds = 0;
    auto router = std::make_shared<sim::PathRouter>();
    router->mount("/", std::make_shared<sim::ArmHandler>(cloud, options));
    sim::HttpsServer server(certs, router);
    server.start();
    {
      azure::rest::CurlOptions curl;
      curl.caFile = certs.caFile;
      auto transport = std::make_shared<azure::rest::RequestIdTransport>(
          std::make_shared<azure::rest::RetryTransport>(std::make_shared<azure::rest::CurlTransport>(curl)));
      auto pipeline = std::make_shared<azure::ArmPipeline>(
          std::make_shared<azure::StaticTokenCredential>("bench-token"), server.baseUrl(),
          server.baseUrl() + "/.default", transport);
      azure::NetworkManagementClient client(pipeline, "sub-1");
      const auto target = client.route_tables.get("rg-1", "rt-new");
      const auto subnets = client.subnets.list("rg-1", "spoke");

      // One plain GET's round trip, for the bound.
      server.clearRequests();
      const auto rttStart = std::chrono::steady_clock::now();
      for (int i = 0; i < 20; ++i) client.route_tables.get("rg-1", "rt-new");
      const double rttMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rttStart).count() / 20;

      server.clearRequests();
      const auto started = std::chrono::steady_clock::now();
      for (auto subnet : subnets) {
        subnet.setRouteTable(target);
        // As the subnet switch does: waited until applied, not read back.
        client.subnets.begin_create_or_update("rg-1", "spoke", subnet.name, subnet).wait();
      }
      const double wallMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      const double requests = static_cast<double>(server.requests().size());
      const double simDelayMs = static_cast<double>(SUBNETS) * LRO_DELAY_MS;
      state.counters["subnets"] = SUBNETS;
      state.counters["requests_per_subnet"] = requests / SUBNETS;
      state.counters["wall_ms"] = wallMs;
      state.counters["sim_delay_ms"] = simDelayMs;
      state.counters["rtt_ms"] = rttMs;
      state.counters["bound_ms"] = 1.3 * (simDelayMs + requests * rttMs);
      state.counters["within_bound"] = wallMs <= 1.3 * (simDelayMs + requests * rttMs) ? 1 : 0;
      state.counters["connections"] = static_cast<double>(server.connectionCount());
    }
    server.stop();
  }
}
BENCHMARK(BM_RestSubnetSwitch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
