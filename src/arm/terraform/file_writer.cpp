#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "arm/terraform/association_record.hpp"
#include "arm/terraform/atomic_file.hpp"
#include "dm/arm/terraform.hpp"
#include "dm/core/errors.hpp"

namespace dm::arm::terraform {
namespace {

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

std::string member(const Document& record, const char* key) {
  const Document& value = dm::get(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool isReverted(const Document& record) { return dm::get(record, "reverted") == true; }

ConfigError clash(const std::string& vnetName, const char* what, const std::string& name,
                  const Document& held, const std::string& subnetId) {
  return ConfigError("Terraform of VNet " + vnetName + ": " + what + " " + name + " is already subnet " +
                     member(held, "subnet_id") + "'s; subnet " + subnetId +
                     " would overwrite it (rename one of the subnets)");
}

}  // namespace

namespace detail {

std::filesystem::path associationPath(const std::filesystem::path& outputFolder, const std::string& vnetName,
                                      const char* extension) {
  return outputFolder / vnetName / (std::string("subnet_route_table_association.") + extension);
}

Document readRecords(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return Document::array();
  Document records = readJsonFile(path);
  if (!records.is_array()) throw ConfigError(path.string() + ": expected a list of association records");
  return records;
}

bool inVnet(const std::string& subnetId, const std::string& vnetId) {
  const std::string prefix = toLower(vnetId) + "/subnets/";
  return !vnetId.empty() && toLower(subnetId).rfind(prefix, 0) == 0;
}

}  // namespace detail

FileTerraformWriter::FileTerraformWriter(std::filesystem::path outputFolder, bool dryRun)
    : outputFolder_(std::move(outputFolder)), dryRun_(dryRun) {}

std::filesystem::path FileTerraformWriter::associationTfPath(const std::string& vnetName) const {
  return detail::associationPath(outputFolder_, vnetName, "tf");
}

Document FileTerraformWriter::loadRecords(const std::string& vnetName) {
  if (const auto kept = unsaved_.find(vnetName); kept != unsaved_.end()) return kept->second;
  return detail::readRecords(detail::associationPath(outputFolder_, vnetName, "json"));
}

Document& FileTerraformWriter::recordsOf(const std::string& vnetName, Document& scratch) {
  if (const auto held = held_.find(vnetName); held != held_.end()) return held->second.records;
  scratch = loadRecords(vnetName);
  return scratch;
}

void FileTerraformWriter::saveRecords(const std::string& vnetName, Document& records) {
  if (const auto held = held_.find(vnetName); held != held_.end()) {
    if (&held->second.records != &records) held->second.records = std::move(records);
    held->second.changed = true;
    return;
  }
  writeRecords(vnetName, records);
}

void FileTerraformWriter::writeRecords(const std::string& vnetName, const Document& records) {
  // Render first: a record that cannot become HCL fails here, before either file changes.
  std::string hcl = renderAssociationTf(records);
  if (dryRun_) {
    unsaved_[vnetName] = records;
    return;
  }
  replaceFile(detail::associationPath(outputFolder_, vnetName, "json"), records.dump(2) + "\n");
  replaceFile(associationTfPath(vnetName), hcl);
  unsaved_.erase(vnetName);
}

void FileTerraformWriter::replaceFile(const std::filesystem::path& path, std::string_view content) {
  detail::writeFileAtomically(path, content);
}

namespace {

// Where `checked` goes among `records`: the record of the same name and subnet it replaces (nullptr: a new
// one). Throws when its name or subnet reference is another subnet's.
Document* placeOf(Document& records, const detail::AssociationRecord& checked) {
  const std::string subnet = toLower(checked.subnetId);
  Document* sameName = nullptr;
  for (Document& existing : records) {
    if (!existing.is_object()) continue;
    const bool sameSubnet = toLower(member(existing, "subnet_id")) == subnet;
    if (member(existing, "rname") == checked.rname) {
      if (!sameSubnet)
        throw clash(checked.vnetName, "association", checked.rname, existing, checked.subnetId);
      sameName = &existing;
    } else if (!sameSubnet && !isReverted(existing) && member(existing, "subnet_ref") == checked.subnetRef) {
      throw clash(checked.vnetName, "subnet reference", checked.subnetRef, existing, checked.subnetId);
    }
  }
  return sameName;
}

}  // namespace

void FileTerraformWriter::checkSubnetAssociationTf(const Document& record) {
  detail::AssociationRecord checked = detail::AssociationRecord::from(record);
  renderAssociationTf(Document::array({record}));
  std::lock_guard<std::mutex> lock(mutex_);
  Document scratch;
  placeOf(recordsOf(checked.vnetName, scratch), checked);
}

void FileTerraformWriter::createSubnetAssociationTf(const Document& record) {
  // Checked before anything is touched: a bad record must not leave a half-updated folder.
  detail::AssociationRecord checked = detail::AssociationRecord::from(record);
  const std::string subnet = toLower(checked.subnetId);

  std::lock_guard<std::mutex> lock(mutex_);
  Document scratch;
  Document& records = recordsOf(checked.vnetName, scratch);
  Document* sameName = placeOf(records, checked);
  if (held_.count(checked.vnetName)) {
    // Held records are written only later: a record that cannot become HCL must fail now.
    renderAssociationTf(Document::array({record}));
  }
  // A subnet has one association: the one it had under another name is forgotten.
  for (Document& existing : records) {
    if (existing.is_object() && &existing != sameName && toLower(member(existing, "subnet_id")) == subnet)
      existing["reverted"] = true;
  }
  if (sameName) {
    *sameName = record;
  } else {
    records.push_back(record);
  }
  saveRecords(checked.vnetName, records);
}

void FileTerraformWriter::revertSubnetAssociations(const std::string& vnetName, const std::string& vnetId) {
  detail::checkFolderName(vnetName);
  std::lock_guard<std::mutex> lock(mutex_);
  Document scratch;
  Document& records = recordsOf(vnetName, scratch);
  bool changed = false;
  for (Document& existing : records) {
    if (existing.is_object() && !isReverted(existing) &&
        detail::inVnet(member(existing, "subnet_id"), vnetId)) {
      existing["reverted"] = true;
      changed = true;
    }
  }
  if (changed) saveRecords(vnetName, records);
}

void FileTerraformWriter::holdAssociations(const std::string& vnetName) {
  detail::checkFolderName(vnetName);
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.count(vnetName)) return;
  held_[vnetName] = Held{loadRecords(vnetName), false};
}

void FileTerraformWriter::writeHeldAssociations(const std::string& vnetName) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto held = held_.find(vnetName);
  if (held == held_.end()) return;
  Held done = std::move(held->second);
  held_.erase(held);
  if (!done.changed) return;
  try {
    writeRecords(vnetName, done.records);
  } catch (...) {
    // Kept for the next write of the folder, which then catches up.
    unsaved_[vnetName] = std::move(done.records);
    throw;
  }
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
