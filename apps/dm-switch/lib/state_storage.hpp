#pragma once
// Where the undo states of switched VNets are kept: a folder on this machine (the default) or a blob
// container that outlives it. The engine and the driver see only this interface.
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::driver {

/// A state that cannot be read, parsed or written, or a lock that cannot be had or was lost; what()
/// names the file or blob.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Who holds a lock on the states: shown to a second run that is refused, and by `unlock`.
struct LockHolder {
  std::string host;
  std::string user;
  std::string started;  // UTC, as utcNow() writes it
  std::string command;  // the command line
};

/// Held for the lifetime of a run; releasing it lets the next run in.
class StateLock {
 public:
  virtual ~StateLock() = default;
  /// Throws StateError when the lock was lost (a lease broken or expired); a held folder lock cannot be.
  virtual void check() {}
  /// A file descriptor that holds the lock for every process that has it open (a folder's flock), which
  /// the processes of a parallel run keep, so the states stay locked until the last of them ends; -1: none.
  virtual int sharedDescriptor() const { return -1; }
};

class StateStorage {
 public:
  virtual ~StateStorage() = default;
  /// Where the states are, for messages: the folder, or the container URL with its prefix.
  virtual std::string where() const = 0;
  /// Where the state of `key` is (or would be) kept, for messages: its file or blob.
  virtual std::string locationOf(const std::string& key) const = 0;
  /// The saved state, or std::nullopt when the VNet has none. Throws StateError on a broken state.
  virtual std::optional<Document> load(const std::string& key) const = 0;
  /// Writes the whole state atomically: a reader sees the previous or the next state, never a mix.
  /// Throws StateError, and then nothing was written.
  virtual void save(const std::string& key, const Document& state) const = 0;
  /// Keeps a finished state aside as "<name>.reverted-<UTC time>.json", so the VNet can be switched
  /// again. Throws StateError.
  virtual void archive(const std::string& key) const = 0;
  /// The keys of every live state, sorted.
  virtual std::vector<std::string> keys() const = 0;
  /// Keeps every other run off these states until the returned lock goes. Throws StateError naming
  /// the holder when another run has them.
  virtual std::unique_ptr<StateLock> lock(const LockHolder& holder) const = 0;
  /// Writes who holds the lock to `out` and, with `force`, breaks it (for a run that died holding it).
  /// Returns the exit status. Throws StateError.
  virtual int unlock(bool force, std::ostream& out) const = 0;
};

/// The name of a state's file or blob: "<subscription>@<vnet>.json", in lower case (Azure names ignore
/// case, so two spellings of one VNet share one state), other characters made safe.
std::string stateFileName(const std::string& key);
/// A saved state parsed and its shape checked; `where` ("state file <path>") starts the error texts.
/// Throws StateError.
Document parseState(const std::string& text, const std::string& where);

/// A state as it is saved (indented JSON): its error texts, and its steps' ones, cleaned of secrets; the
/// records stay as they are, since the revert writes them back to Azure.
std::string stateText(const Document& state);

/// Current UTC time as "2026-12-12T18:40:00Z".
std::string utcNow();

}  // namespace dm::driver
