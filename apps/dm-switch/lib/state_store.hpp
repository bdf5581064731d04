#pragma once
// The undo state of switched VNets: one JSON file per VNet in a state folder, written atomically, so a
// crash at any moment leaves either the previous or the next complete file, never a torn one.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::driver {

/// A state file that cannot be read, parsed or written; what() names the file.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateStore {
 public:
  explicit StateStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  /// The file of a state key (the key made safe for a file name).
  std::filesystem::path pathFor(const std::string& key) const;
  /// The saved state, or std::nullopt when the VNet has none. Throws StateError on a broken file.
  std::optional<Document> load(const std::string& key) const;
  /// Writes the state atomically: a temporary file in the same folder, write, flush, fsync, rename,
  /// fsync of the folder. Creates the folder. Throws StateError.
  void save(const std::string& key, const Document& state) const;
  /// Moves a finished state aside as "<file>.reverted-<UTC time>.json" (kept for the record), so the
  /// VNet can be switched again. Throws StateError.
  void archive(const std::string& key) const;
  /// The keys of every live state file in the folder, sorted (none when the folder is missing).
  std::vector<std::string> keys() const;

 private:
  std::filesystem::path folder_;
};

/// Holds an exclusive lock on the state folder for its lifetime, so two runs never work on the same
/// states at once. Throws StateError when another process holds it.
class StateFolderLock {
 public:
  explicit StateFolderLock(const std::filesystem::path& folder);
  ~StateFolderLock();
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;

 private:
  int fd_ = -1;
};

/// Current UTC time as "2026-12-12T18:40:00Z".
std::string utcNow();

}  // namespace dm::driver
