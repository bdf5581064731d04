#pragma once
// The Terraform writer: subnet-to-route-table association records become Terraform that the staged
// infrastructure adopts through import blocks, and the discovery record of the earlier stage is read back.
//
// Layout under the output folder (one folder per VNet, as the other stages lay out their Terraform):
//   <output>/<vnet_name>/subnet_route_table_association.tf    resources and import blocks
//   <output>/<vnet_name>/subnet_route_table_association.json  the records they were made from
//   <output>/discovery.json                                   written by the discovery stage
// Both files of a VNet are rewritten whole through a temporary file and a rename, so a crash leaves
// either the old or the new content, never a torn file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::terraform {

/// What the switching operations ask of the writer; replaceable in tests.
class DM_API TerraformWriter {
 public:
  virtual ~TerraformWriter() = default;
  /// Adds one association record (keys vnet_name, subnet_id, subnet_ref, route_table_id, route_table_ref,
  /// rname, provider) to its VNet's Terraform. Throws on a record that cannot become valid Terraform.
  virtual void createSubnetAssociationTf(const Document& record) = 0;
  /// The discovery record. Throws when it cannot be read.
  virtual Document readDiscoveryInfo() = 0;
};

/// The writer over a folder of the filesystem. Thread-safe.
class DM_API FileTerraformWriter : public TerraformWriter {
 public:
  explicit FileTerraformWriter(std::filesystem::path outputFolder);

  /// Records are kept per VNet in the order they came; a record whose `rname` is already there replaces
  /// the earlier one in its place. Throws ConfigError naming the key for a missing or unsafe value
  /// (a VNet name that is not a plain folder name, a name or reference that is not a Terraform
  /// identifier or reference), std::runtime_error naming the file when writing fails.
  void createSubnetAssociationTf(const Document& record) override;
  /// <output>/discovery.json, parsed again only when the file changed since the last read (its size,
  /// modification time or identity). Throws ConfigError naming the file when it is absent or not JSON.
  Document readDiscoveryInfo() override;

  const std::filesystem::path& outputFolder() const { return outputFolder_; }
  /// The .tf file of a VNet.
  std::filesystem::path associationTfPath(const std::string& vnetName) const;

 private:
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  std::filesystem::path outputFolder_;
  std::mutex mutex_;
  std::optional<FileStamp> discoveryStamp_;
  Document discoveryInfo_;
};

/// The HCL text for a VNet's association records (a list of records, in order).
DM_API std::string renderAssociationTf(const Document& records);

/// The process-wide writer reached by the switching operations, as `tf` in their descriptions.
class DM_API Terraform {
 public:
  static void createSubnetAssociationTf(const Document& record);
  static Document readDiscoveryInfo();

  /// Points the process-wide writer at a new FileTerraformWriter on `outputFolder`.
  static void setOutputFolder(const std::filesystem::path& outputFolder);
  /// Installs `writer` (tests); returns the one it replaces. nullptr leaves no writer.
  static std::shared_ptr<TerraformWriter> setWriter(std::shared_ptr<TerraformWriter> writer);
  /// The installed writer. Throws std::logic_error when none was configured.
  static std::shared_ptr<TerraformWriter> writer();
};

}  // namespace dm::arm::terraform
