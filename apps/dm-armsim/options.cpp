#include "options.hpp"

#include <CLI/CLI.hpp>

#include "sim/throttle.hpp"
#ifndef DM_VERSION
#define DM_VERSION "0.0.0"
#endif

namespace dm::armsim {

Parsed parseOptions(int argc, const char* const* argv) {
  Options options;
  CLI::App app{
      "dm-armsim: the simulated Azure Resource Manager, Azure AD token endpoint and controller, over\n"
      "HTTPS on 127.0.0.1, backed by a topology file."};
  app.name("dm-armsim");
  app.set_version_flag("--version", std::string("dm-armsim ") + DM_VERSION);
  app.footer(
      "Example:\n"
      "  dm-armsim --topology examples/topology.json --port-file /tmp/armsim.port --cert-dir "
      "/tmp/armsim-certs \\\n"
      "            --lro-delay-ms 50 --page-size 2 --faults faults.json --save-on-exit /tmp/after.json\n"
      "Then point clients at https://127.0.0.1:<port> for both Resource Manager and the authority, trusting\n"
      "<cert-dir>/ca.pem. Test endpoints: GET /_sim/requests (request log), GET /_sim/state (topology "
      "JSON),\n"
      "GET|POST|DELETE /_sim/faults (list, add, clear faults). Stops on SIGINT or SIGTERM.");
  app.add_option("--topology", options.topology, "topology file (JSON): resources, principals, controller")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--port", options.port, "port on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", options.portFile, "write the chosen port to this file once listening");
  app.add_option("--cert-dir", options.certDir,
                 "folder for ca.pem, server.pem, server-key.pem: reused when present, else generated "
                 "(default: a temporary folder removed on exit)");
  auto* cert =
      app.add_option("--cert", options.certFile, "server certificate (PEM) instead of generated ones")
          ->check(CLI::ExistingFile);
  auto* key =
      app.add_option("--key", options.keyFile, "private key of --cert (PEM)")->check(CLI::ExistingFile);
  auto* ca = app.add_option("--ca", options.caFile, "CA certificate clients should trust, printed for them")
                 ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  ca->needs(cert);
  app.add_option("--lro-delay-ms", options.lroDelayMs, "long-running operations complete after this delay")
      ->check(CLI::Range(0, 3'600'000));
  app.add_option("--page-size", options.pageSize, "items per list page; 0 for the model's default")
      ->check(CLI::Range(0, 100000));
  app.add_option("--faults", options.faults, "faults file (JSON), see /_sim/faults")
      ->check(CLI::ExistingFile);
  app.add_flag(
      "--throttle", options.throttle,
      "throttle as Azure Resource Manager does: token buckets per subscription and principal for reads "
      "(250, refilled 25/s), writes (200, 10/s) and deletes (200, 10/s), under subscription-wide buckets "
      "15 times as large; past them, 429 SubscriptionRequestsThrottled with Retry-After");
  const auto bucket = [&app, &options](const char* name, std::string& target, const char* kind) {
    app.add_option(name, target,
                   std::string("bucket of ") + kind +
                       " per subscription and principal, SIZE/RATE (implies --throttle)")
        ->check([](const std::string& text) {
          try {
            sim::parseBucketLimit(text);
            return std::string();
          } catch (const std::invalid_argument& error) {
            return std::string(error.what());
          }
        })
        ->each([&options](const std::string&) { options.throttle = true; });
  };
  bucket("--throttle-reads", options.throttleReads, "reads");
  bucket("--throttle-writes", options.throttleWrites, "writes");
  bucket("--throttle-deletes", options.throttleDeletes, "deletes");
  app.add_option("--throttle-subscription-factor", options.throttleSubscriptionFactor,
                 "the subscription-wide buckets are this many times a principal's (default 15)")
      ->check(CLI::Range(1.0, 1e6));
  app.add_option("--retry-after", options.retryAfter,
                 "Retry-After seconds sent with 429 and long-running operations (default: computed / 1)")
      ->check(CLI::Range(0, 3600));
  app.add_option("--token-lifetime", options.tokenLifetime, "seconds an issued token stays valid")
      ->check(CLI::Range(1, 86400));
  app.add_option("--save-on-exit", options.saveOnExit, "write the final state as a topology file on exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return {std::nullopt, app.exit(error)};
  }
  return {options, 0};
}

}  // namespace dm::armsim
