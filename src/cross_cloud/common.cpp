#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "dm/cross_cloud/mortarkit.hpp"
#include "dm/logconf.hpp"

namespace dm::CrossCloudMortarkit {
namespace {

auto logger() { return logconf::getLogger(logconf::MORTARKIT_LOGGER); }

/// The folder of the shared library this code is in (build tree and install tree look alike).
std::filesystem::path libraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryFolder), &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error(
        "cannot locate the dm platform library to find the data folder; set DM_DATA_DIR");
  }
  return std::filesystem::absolute(info.dli_fname).parent_path();
}

const Document& vnetEntry(const Document& vnetInYaml, const std::string& vnetName) {
  return at(vnetInYaml, vnetName);
}

}  // namespace

std::string Common::get_data_path() {
  if (const char* override = std::getenv("DM_DATA_DIR"); override != nullptr && *override != '\0') {
    return override;
  }
  return (libraryFolder() / DM_DATA_RELATIVE_TO_LIB).lexically_normal().string();
}

bool Common::validateBoolean(const std::string& scope, const std::string& name, const Document& value) {
  if (value.is_boolean()) return true;
  logger()->error("Invalid " + scope + " option " + name + ". Valid input is a boolean");
  return false;
}

bool Common::validateString(const std::string& scope, const std::string& name, const Document& value) {
  if (value.is_string()) return true;
  logger()->error("Invalid " + scope + " option " + name + ". Valid input is a string");
  return false;
}

std::string Common::getSpokeGatewayName(const Document& vnetInYaml, const std::string& vnetName,
                                        std::size_t maxLength) {
  const Document& given = get(vnetEntry(vnetInYaml, vnetName), "spoke_gw_name");
  if (given.is_string() && !given.get<std::string>().empty()) {
    const std::string name = given.get<std::string>();
    if (name.size() > maxLength) {
      logger()->warn("**Alert** spoke_gw_name " + name + " is longer than " + std::to_string(maxLength) +
                     " characters");
    }
    return name;
  }
  const std::string suffix = "-spoke-gw";
  if (maxLength <= suffix.size()) return (vnetName + suffix).substr(0, maxLength);
  return vnetName.substr(0, maxLength - suffix.size()) + suffix;
}

Document Common::getTransitGatewayName(const Document& vnetInYaml, const std::string& vnetName) {
  return get(vnetEntry(vnetInYaml, vnetName), "transit_gw_name");
}

Document Common::getSpokeGatewayTags(const Document& vnetInYaml, const std::string& vnetName) {
  const Document& tags = get(vnetEntry(vnetInYaml, vnetName), "spoke_gw_tags");
  return tags.is_object() ? tags : Document::object();
}

}  // namespace dm::CrossCloudMortarkit
