#pragma once
// The Terraform writer: subnet-to-route-table association records become Terraform that the staged
// infrastructure adopts through import blocks, and the discovery record of the earlier stage is read back.
//
// Layout under the output folder (one folder per VNet, as the other stages lay out their Terraform):
//   <output>/<vnet_name>/subnet_route_table_association.tf    resources and import blocks
//   <output>/<vnet_name>/subnet_route_table_association.json  the records they were made from
//   <output>/discovery.json                                   written by the discovery stage
// Both files of a VNet are rewritten whole through a temporary file and a rename, so a crash leaves
// either the old or the new content, never a torn file. A switch holds a VNet's associations in memory
// while its subnets move and writes them once at the end (AssociationBatch): a crash in the middle leaves
// the files as they were before the step.
//
// A reverted association stays in the records with "reverted": true and becomes a `removed` block that
// destroys nothing (Terraform 1.7 and later): applying the file after a revert forgets the association
// instead of switching the subnet back, and a state that had adopted it loses it without a change in
// Azure. A subnet that gets a new association has its earlier one marked so too.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dm/core/document.hpp"
#include "dm/core/export.hpp"

namespace dm::arm::terraform {

/// The Terraform identifier for an Azure name. A name that is one already (ASCII letters, digits, "_"
/// and "-", first a letter or "_") is kept as it is, so the addresses of stored files do not change.
/// Otherwise every "." becomes "_" (as in the association names), every other byte outside that set
/// becomes "_" and its two lower-case hex digits ("é" is "_c3_a9"), and a leading "_" is put before a
/// name that would begin with a digit or "-". Deterministic; two names may still meet, which
/// checkSubnetAssociationNames and the writer find.
DM_API std::string terraformName(std::string_view name);

/// One VNet about to be switched, as the name check needs it.
struct DM_API AssociationScope {
  std::filesystem::path outputFolder;  // the Terraform folder of the VNet's account
  std::string vnetId;
  std::string vnetName;
  std::string provider;                  // the provider alias of the VNet's subscription
  std::vector<std::string> subnetNames;  // every subnet of the VNet
};

/// Checks, before a subnet moves, the names the writer will need for these VNets: the provider alias is
/// a Terraform identifier, the VNet name a plain folder name, no two subnets of a VNet get the same
/// Terraform subnet name (subnets "a.b" and "a_b"), no two VNets of the list share a folder, and the
/// records already in a VNet's folder belong to that VNet (a same-named VNet of another resource group
/// switched earlier). Reads the records files; writes nothing. Throws ConfigError naming what meets.
DM_API void checkSubnetAssociationNames(const std::vector<AssociationScope>& vnets);

/// What the switching operations ask of the writer; replaceable in tests.
class DM_API TerraformWriter {
 public:
  virtual ~TerraformWriter() = default;
  /// Adds one association record (keys vnet_name, subnet_id, subnet_ref, route_table_id, route_table_ref,
  /// rname, provider) to its VNet's Terraform. Throws on a record that cannot become valid Terraform.
  virtual void createSubnetAssociationTf(const Document& record) = 0;
  /// Marks every association of the VNet `vnetId` in the folder of `vnetName` as reverted (see above).
  virtual void revertSubnetAssociations(const std::string& vnetName, const std::string& vnetId) = 0;
  /// The discovery record. Throws when it cannot be read.
  virtual Document readDiscoveryInfo() = 0;

  /// Throws as createSubnetAssociationTf would for `record`, and changes nothing: the switch checks a
  /// record before its subnet moves and hands it over once the move is done. Default: no check.
  virtual void checkSubnetAssociationTf(const Document& /*record*/) {}
  /// From now on keeps the associations of the folder of `vnetName` in memory, checked as they come,
  /// until writeHeldAssociations(vnetName) writes them at once. Default: nothing held, each record is
  /// written as it comes.
  virtual void holdAssociations(const std::string& /*vnetName*/) {}
  /// Writes what is held for `vnetName` (nothing when nothing changed) and stops holding it, also when
  /// the write fails (then it throws as createSubnetAssociationTf does).
  virtual void writeHeldAssociations(const std::string& /*vnetName*/) {}
};

/// The writer over a folder of the filesystem. Thread-safe.
class DM_API FileTerraformWriter : public TerraformWriter {
 public:
  /// With `dryRun`, everything is read and checked as in a real run, and the records are kept in memory
  /// only: nothing is written.
  explicit FileTerraformWriter(std::filesystem::path outputFolder, bool dryRun = false);

  /// Records are kept per VNet in the order they came; a record whose `rname` is already there for the
  /// same subnet replaces the earlier one in its place; an earlier association of the same subnet under
  /// another name is marked reverted. Throws ConfigError naming the key for a missing or unsafe value (a
  /// VNet name that is not a plain folder name, a name or reference that is not a Terraform identifier
  /// or reference), ConfigError naming both subnets when the `rname` or `subnet_ref` is another subnet's
  /// (never overwritten), std::runtime_error naming the file when writing fails.
  void createSubnetAssociationTf(const Document& record) override;
  /// Nothing to do when the VNet has no records. Throws like createSubnetAssociationTf.
  void revertSubnetAssociations(const std::string& vnetName, const std::string& vnetId) override;
  void checkSubnetAssociationTf(const Document& record) override;
  /// Reads the VNet's records once; the records handed over meanwhile are checked against them and
  /// against each other as they come, and written by writeHeldAssociations in the order they came, the
  /// files then being the same as if each had been written at once.
  void holdAssociations(const std::string& vnetName) override;
  void writeHeldAssociations(const std::string& vnetName) override;
  /// <output>/discovery.json, parsed again only when the file changed since the last read (its size,
  /// modification time or identity). Throws ConfigError naming the file when it is absent or not JSON.
  Document readDiscoveryInfo() override;

  const std::filesystem::path& outputFolder() const { return outputFolder_; }
  /// The .tf file of a VNet.
  std::filesystem::path associationTfPath(const std::string& vnetName) const;

 protected:
  /// Replaces the file at `path` by `content` atomically (a seam for tests that count writes).
  virtual void replaceFile(const std::filesystem::path& path, std::string_view content);

 private:
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  struct Held {
    Document records;
    bool changed = false;
  };

  /// The records of a VNet folder: the held ones themselves, else read into `scratch`.
  Document& recordsOf(const std::string& vnetName, Document& scratch);
  Document loadRecords(const std::string& vnetName);
  /// Keeps `records` as the folder's: in memory while held, else written.
  void saveRecords(const std::string& vnetName, Document& records);
  void writeRecords(const std::string& vnetName, const Document& records);

  std::filesystem::path outputFolder_;
  bool dryRun_;
  std::mutex mutex_;
  std::map<std::string, Document> unsaved_;  // dry run: the records per VNet folder
  std::map<std::string, Held> held_;         // per VNet folder, while held
  std::optional<FileStamp> discoveryStamp_;
  Document discoveryInfo_;
};

/// The HCL text for a VNet's association records (a list of records, in order).
DM_API std::string renderAssociationTf(const Document& records);

/// The process-wide writer reached by the switching operations, as `tf` in their descriptions. Its
/// operations and setters are safe from several threads.
class DM_API Terraform {
 public:
  static void createSubnetAssociationTf(const Document& record);
  static void revertSubnetAssociations(const std::string& vnetName, const std::string& vnetId);
  static Document readDiscoveryInfo();
  static void checkSubnetAssociationTf(const Document& record);

  /// Points the process-wide writer at a new FileTerraformWriter on `outputFolder` (writing nothing
  /// with `dryRun`).
  static void setOutputFolder(const std::filesystem::path& outputFolder, bool dryRun = false);
  /// Installs `writer` (tests); returns the one it replaces. nullptr leaves no writer.
  static std::shared_ptr<TerraformWriter> setWriter(std::shared_ptr<TerraformWriter> writer);
  /// The installed writer. Throws std::logic_error when none was configured.
  static std::shared_ptr<TerraformWriter> writer();
};

/// The associations of one VNet written once: while it lives, the writer installed when it was made (if
/// any) holds what is handed to it for the VNet's folder; write() writes that (once), and so does the
/// destructor when write() was not called (an error on the way), ignoring a failure then, since an error is
/// already on its way.
class DM_API AssociationBatch {
 public:
  explicit AssociationBatch(std::string vnetName);
  ~AssociationBatch();
  AssociationBatch(const AssociationBatch&) = delete;
  AssociationBatch& operator=(const AssociationBatch&) = delete;

  /// Writes what is held and ends the batch. Throws as the writer does; the batch is ended all the same.
  void write();

 private:
  std::shared_ptr<TerraformWriter> writer_;
  std::string vnetName_;
};

}  // namespace dm::arm::terraform
