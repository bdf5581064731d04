#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "arm/terraform/association_record.hpp"
#include "arm/terraform/atomic_file.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/core/errors.hpp"

namespace dm::arm::terraform {
namespace {

constexpr const char* ASSOCIATION_BASENAME = "subnet_route_table_association";
constexpr const char* DISCOVERY_FILE = "discovery.json";

Document readJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path.string() + ": cannot open: " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return Document::parse(buffer.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(path.string() + ": not valid JSON: " + e.what());
  }
}

}  // namespace

FileTerraformWriter::FileTerraformWriter(std::filesystem::path outputFolder)
    : outputFolder_(std::move(outputFolder)) {}

std::filesystem::path FileTerraformWriter::associationTfPath(const std::string& vnetName) const {
  return outputFolder_ / vnetName / (std::string(ASSOCIATION_BASENAME) + ".tf");
}

void FileTerraformWriter::createSubnetAssociationTf(const Document& record) {
  // Checked before anything is touched: a bad record must not leave a half-updated folder.
  detail::AssociationRecord checked = detail::AssociationRecord::from(record);

  std::lock_guard<std::mutex> lock(mutex_);
  std::filesystem::path recordsPath =
      outputFolder_ / checked.vnetName / (std::string(ASSOCIATION_BASENAME) + ".json");
  Document records = Document::array();
  if (std::filesystem::exists(recordsPath)) {
    records = readJsonFile(recordsPath);
    if (!records.is_array())
      throw ConfigError(recordsPath.string() + ": expected a list of association records");
  }

  bool replaced = false;
  for (Document& existing : records) {
    if (existing.is_object() && dm::get(existing, "rname") == record.at("rname")) {
      existing = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) records.push_back(record);

  // Render first: a record that cannot become HCL fails here, before either file changes.
  std::string hcl = renderAssociationTf(records);
  detail::writeFileAtomically(recordsPath, records.dump(2) + "\n");
  detail::writeFileAtomically(associationTfPath(checked.vnetName), hcl);
}

Document FileTerraformWriter::readDiscoveryInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::filesystem::path path = outputFolder_ / DISCOVERY_FILE;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw ConfigError(path.string() + ": cannot open: " + std::strerror(errno));
  FileStamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (!discoveryStamp_ || !(*discoveryStamp_ == stamp)) {
    discoveryInfo_ = readJsonFile(path);
    discoveryStamp_ = stamp;
  }
  return discoveryInfo_;
}

}  // namespace dm::arm::terraform
