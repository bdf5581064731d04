#pragma once
// The folder store, the default home of the undo states: one JSON file per VNet in a state folder,
// written atomically, so a crash at any moment leaves either the previous or the next complete file,
// never a torn one.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "state_storage.hpp"

namespace dm::driver {

class StateStore : public StateStorage {
 public:
  explicit StateStore(std::filesystem::path folder);

  std::string where() const override { return folder_.string(); }
  std::string locationOf(const std::string& key) const override { return pathFor(key).string(); }

  const std::filesystem::path& folder() const { return folder_; }
  /// The file of a state key (the key made safe for a file name).
  std::filesystem::path pathFor(const std::string& key) const;
  /// The saved state, or std::nullopt when the VNet has none. Throws StateError on a broken file.
  std::optional<Document> load(const std::string& key) const override;
  /// Writes the state atomically: a temporary file in the same folder, write, flush, fsync, rename,
  /// fsync of the folder. Creates the folder. Throws StateError.
  void save(const std::string& key, const Document& state) const override;
  /// Moves a finished state aside as "<file>.reverted-<UTC time>.json" (kept for the record), so the
  /// VNet can be switched again. Throws StateError.
  void archive(const std::string& key) const override;
  /// The keys of every live state file in the folder, sorted (none when the folder is missing).
  std::vector<std::string> keys() const override;
  /// The folder lock (StateFolderLock); the holder is not recorded: flock names no one.
  std::unique_ptr<StateLock> lock(const LockHolder& holder) const override;
  /// Nothing to break: the system lets go of a folder lock when its holder ends, however it ends.
  int unlock(bool force, std::ostream& out) const override;

 private:
  std::filesystem::path folder_;
};

/// Holds an exclusive lock on the state folder for its lifetime, so two runs never work on the same
/// states at once. Throws StateError when another process holds it.
class StateFolderLock : public StateLock {
 public:
  explicit StateFolderLock(const std::filesystem::path& folder);
  ~StateFolderLock() override;
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;
  int sharedDescriptor() const override { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace dm::driver
