#include "support/azurite_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "azure/rest/curl_transport.hpp"
#include "azure/rest/request_id_transport.hpp"
#include "support/server_process.hpp"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

const char* const PROGRAM = DM_BINARY_DIR "/azurite/node_modules/.bin/azurite-blob";

}  // namespace

AzuriteProcess::AzuriteProcess(fs::path dataDir, std::string certFile, std::string keyFile)
    : dataDir_(std::move(dataDir)), certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {
  fs::create_directories(dataDir_);
  start();
}

AzuriteProcess::~AzuriteProcess() { stop(); }

void AzuriteProcess::start() {
  if (!fs::exists(PROGRAM))
    throw std::runtime_error(std::string(PROGRAM) +
                             " is missing: the build installs it with npm ci (tests/azurite)");
  const fs::path log = dataDir_ / "azurite.log";
  // A restart must not read the port of the previous run from its log.
  fs::remove(log);
  std::vector<std::string> argv = {PROGRAM,      "--blobHost",         "127.0.0.1", "--blobPort", "0",
                                   "--location", dataDir_.string(),    "--cert",    certFile_,    "--key",
                                   keyFile_,     "--disableTelemetry", "--silent"};
  // DM_AZURITE_DEBUG=1 keeps the emulator's debug log (its view of each request's signature) beside its data.
  if (std::getenv("DM_AZURITE_DEBUG"))
    argv.insert(argv.end(), {"--debug", (dataDir_ / "debug.log").string()});
  pid_ = spawnServer(std::move(argv), log, SIGKILL);
  const std::regex listening("listens on https://127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string text = readTextFile(log);
    if (std::regex_search(text, match, listening)) {
      port_ = std::stoi(match[1].str());
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("azurite ended before listening:\n" + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error("azurite did not listen within 60 s:\n" + output());
}

void AzuriteProcess::stop() {
  if (pid_ <= 0) return;
  // SIGINT: it saves its data before it ends.
  stopServer(pid_, SIGINT, std::chrono::seconds(15));
  pid_ = -1;
}

std::string AzuriteProcess::accountUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + AZURITE_ACCOUNT;
}

std::string AzuriteProcess::output() const { return readTextFile(dataDir_ / "azurite.log"); }

std::shared_ptr<azure::BlobClient> AzuriteProcess::client(const std::string& container,
                                                          const std::string& caFile) {
  azure::rest::CurlOptions options;
  options.caFile = caFile;
  std::shared_ptr<azure::HttpTransport> transport = std::make_shared<azure::rest::CurlTransport>(options);
  transport = std::make_shared<azure::rest::RequestIdTransport>(std::move(transport));
  auto authorizer = azure::makeSharedKeyAuthorizer(AZURITE_ACCOUNT, AZURITE_KEY);

  // Create Container; one that exists already is fine.
  azure::HttpRequest create;
  create.method = "PUT";
  create.url = accountUrl() + "/" + container + "?restype=container";
  create.setHeader("x-ms-version", azure::BLOB_API_VERSION);
  create.setHeader("x-ms-client-request-id", azure::rest::newRequestId());  // signed, so set before signing
  create.setHeader("Content-Type", "application/octet-stream");
  authorizer->authorize(create);
  const azure::HttpResponse created = transport->send(create);
  if (created.status != 201 && created.status != 409)
    throw std::runtime_error("cannot create container " + container + ": " + std::to_string(created.status) +
                             " " + created.body);
  return std::make_shared<azure::BlobClient>(azure::BlobLocation::parse(accountUrl() + "/" + container),
                                             authorizer, transport);
}

}  // namespace dm::testing
