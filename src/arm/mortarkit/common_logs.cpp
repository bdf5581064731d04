// Log and temporary folders, the log file locations, and the banners that separate the log.
#include <filesystem>
#include <system_error>

#include "dm/arm/mortarkit.hpp"

namespace dm::arm::mortarkit {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return logconf::getLogger(logconf::MORTARKIT_LOGGER); }

const std::string SUBSCRIPTION_RULE(45, '+');
const std::string SECTION_RULE(45, '-');

// A folder or file name from the input: text, or a number written out; anything else is a mistake.
std::string nameText(const Document& value, const std::string& what) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return toText(value);
  throw ConfigError(what + " must be text, got " + toText(value));
}

}  // namespace

Document Common::getLogFolder(const Document& yamlObj) {
  if (has(yamlObj, "log_output")) return yamlObj["log_output"];
  logger()->warn("**Alert** output folder attribute log_output not defined, default to \"./\"");
  return "./";
}

std::optional<std::string> Common::getTmpFolderId(const Document& data, const std::string& yamlFileName) {
  const Document& kind = at(at(data, "terraform"), "tmp_folder_id");
  if (kind == "VNET_ID") {
    const Document& firstVnet = at(at(at(at(data, "account_info"), 0L), "vnets"), 0L);
    return nameText(at(firstVnet, "vnet_name"), "vnet_name");
  }
  if (kind == "YAML_ID") {
    std::string path = yamlFileName;
    while (path.size() > 1 && path.back() == '/') path.pop_back();  // "dir/" names "dir"
    std::string name = fs::path(path).filename().string();
    for (char& c : name) {
      if (c == '.') c = '-';
    }
    return name;
  }
  return std::nullopt;
}

logconf::LogConf& Common::intLogLocationMgmtVnetCidr(const Document& accounts_data) {
  const std::string output = nameText(at(accounts_data, "log_output"), "log_output");
  // An empty output folder would put the log at the root of the filesystem.
  if (output.empty()) throw ConfigError("log_output must name a folder, got the empty text");
  const std::string folder = output + "/log";
  auto& conf = logconf::logconf();
  Document& handlers = at(conf.logging_config, "handlers");
  Document& mainHandler = at(handlers, "logConsoleHandler");
  Document& alertHandler = at(handlers, "alertHandler");
  // create_directories treats a folder that exists, or that another process makes meanwhile, as done.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw std::runtime_error("cannot create the log folder " + folder +
                             (error ? ": " + error.message() : ": a file of that name is in the way"));
  }
  mainHandler["filename"] = folder + "/dm.log";
  alertHandler["filename"] = folder + "/dm.alert.log";
  return conf;
}

void Common::logSubscription(const std::string& id) {
  auto log = logger();
  for (const std::string& line :
       {std::string(), SUBSCRIPTION_RULE, std::string(), "    Subscription ID :  " + id, std::string(),
        SUBSCRIPTION_RULE, std::string()}) {
    log->warn(line);
  }
}

void Common::logVnetHeader(const azure::VirtualNetwork& vnet) {
  const std::string resourceGroup = idPart(vnet.id, RG_I);
  Document prefixes = Document::array();
  for (const auto& prefix : vnet.address_space.address_prefixes) prefixes.push_back(prefix);
  auto log = logger();
  for (const std::string& line :
       {std::string(), SECTION_RULE, std::string(), "    Vnet Name : " + vnet.name,
        "    CIDRs     : " + toText(prefixes), "    Region    : " + vnet.location,
        "    RG        : " + resourceGroup, std::string(), SECTION_RULE, std::string()}) {
    log->info(line);
  }
}

void Common::logRouteTableHeader() {
  auto log = logger();
  for (const std::string& line : {std::string(), SECTION_RULE, std::string(), std::string("    Route Tables"),
                                  std::string(), SECTION_RULE, std::string()}) {
    log->info(line);
  }
}

}  // namespace dm::arm::mortarkit
