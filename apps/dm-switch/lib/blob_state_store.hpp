#pragma once
// The blob store: the undo states in an Azure Storage container, one block blob per VNet named as the
// folder store names its files, with the same JSON, so they outlive the machine that ran the switch.
//
// Every write is conditional on the etag this store last read or wrote (a new state: on there being
// none), so a state written by anyone else in between is never overwritten: the write fails (412) and
// the run stops with the state as the other writer left it. While the lock is held, each write first
// renews its lease, so a run that lost its lock writes nothing more.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dm/azure/blob_client.hpp"
#include "dm/azure/credential.hpp"
#include "state_storage.hpp"

namespace dm::driver {

class BlobLeaseLock;

/// The environment variable that holds a storage account key, for Shared Key instead of Azure AD.
inline constexpr const char* STATE_ACCOUNT_KEY_ENV = "DM_STATE_ACCOUNT_KEY";
/// The lock blob under the state prefix.
inline constexpr const char* LOCK_BLOB = ".lock";

class BlobStateStore : public StateStorage {
 public:
  explicit BlobStateStore(std::shared_ptr<azure::BlobClient> client);

  std::string where() const override;
  std::string locationOf(const std::string& key) const override;
  std::optional<Document> load(const std::string& key) const override;
  void save(const std::string& key, const Document& state) const override;
  /// Writes "<name>.reverted-<time>.json" (never over an existing blob), then deletes the state only
  /// if it is still the one copied.
  void archive(const std::string& key) const override;
  std::vector<std::string> keys() const override;
  std::unique_ptr<StateLock> lock(const LockHolder& holder) const override;
  /// Shows the holder written on the lock blob and its lease state; with `force`, breaks the lease.
  int unlock(bool force, std::ostream& out) const override;

 private:
  std::string blobName(const std::string& key) const;
  void checkLock() const;

  std::shared_ptr<azure::BlobClient> client_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> etags_;  // by blob name: what this store last read or wrote
  mutable BlobLeaseLock* lock_ = nullptr;             // while held
  friend class HeldBlobLock;
};

/// The store of --state-url (or the input's state_url) when `url` is set, else the folder store of
/// `folder`. A blob store is authorized with Shared Key when STATE_ACCOUNT_KEY_ENV is set, else with
/// `credential` (Azure AD); it goes through the current ArmContext's transport. Throws ConfigError.
std::unique_ptr<StateStorage> openStateStorage(const std::string& url, const std::string& folder,
                                               std::shared_ptr<azure::TokenCredential> credential);

}  // namespace dm::driver
