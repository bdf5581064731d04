#pragma once
// Runs Microsoft's Azurite blob emulator (from the npm lock file in tests/azurite, installed into the
// build folder) for a test: HTTPS on 127.0.0.1 with a port chosen by the program, the test's certificate,
// its well-known development account, no telemetry. The process ends with the test.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "dm/azure/blob_client.hpp"

namespace dm::testing {

/// The emulator's well-known development account and key (public, documented by Microsoft).
inline constexpr const char* AZURITE_ACCOUNT = "devstoreaccount1";
inline constexpr const char* AZURITE_KEY =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class AzuriteProcess {
 public:
  /// Starts the emulator with `certFile`/`keyFile` (signed by a CA the test trusts), its data kept in
  /// `dataDir`. Throws std::runtime_error (with its output) when it is not installed or does not listen
  /// within 60 s.
  AzuriteProcess(std::filesystem::path dataDir, std::string certFile, std::string keyFile);
  ~AzuriteProcess();
  AzuriteProcess(const AzuriteProcess&) = delete;
  AzuriteProcess& operator=(const AzuriteProcess&) = delete;

  /// "https://127.0.0.1:<port>/devstoreaccount1"
  std::string accountUrl() const;
  /// Stops it (SIGINT, so it saves its data) and waits; start() brings it back on the same data.
  void stop();
  void start();
  bool running() const { return pid_ > 0; }
  std::string output() const;

  /// A client on `container` with the development key over the production transport (trusting `caFile`),
  /// creating the container.
  std::shared_ptr<azure::BlobClient> client(const std::string& container, const std::string& caFile);

 private:
  std::filesystem::path dataDir_;
  std::string certFile_;
  std::string keyFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace dm::testing
