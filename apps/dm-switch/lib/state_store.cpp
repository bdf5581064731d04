/*
 * Keeps each VNet's undo state as one JSON file in a single folder, behind the StateStorage
 * interface. pathFor turns a key into its file name (lower case, unsafe characters replaced, or an
 * existing file whose name differs only in case). load reads a file and checks its shape through
 * parseState. save writes a hidden temporary file, syncs it, renames it over the live file and
 * syncs the folder. archive renames a live file aside so keys() stops listing it. lock() hands out
 * a StateFolderLock, a non-blocking exclusive flock on the folder's ".lock" file.
 */
#include "state_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>

#include "dm/core/document.hpp"
#include "dm/core/redaction.hpp"

namespace dm::driver {
namespace fs = std::filesystem;
namespace {

constexpr const char* SUFFIX = ".json";

std::string safeName(const std::string& key) {
  std::string name;
  name.reserve(key.size());
  // Lower case: Azure names ignore case, so "Spoke1" and "spoke1" are one VNet and must share one state.
  for (char c : key) {
    // ASCII letters only: "Sub@Spoke1" becomes "sub@spoke1", "a/b" becomes "a_b", and each byte of
    // a non-ASCII character becomes its own '_'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '@';
    name.push_back(keep ? c : '_');
  }
  // A leading dot would hide the file and clash with the temporary files.
  if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
  return name;
}

std::string errnoText(const std::string& what, const fs::path& path) {
  // Reads errno, so every caller calls this right after the failing system call, before anything
  // else can overwrite it.
  return what + " " + path.string() + ": " + std::strerror(errno);
}

void writeAll(int fd, const std::string& data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal before any byte is written retries the call; a short write only advances `done`
      // and the loop writes the rest.
      if (errno == EINTR) continue;
      throw StateError(errnoText("cannot write state file", path));
    }
    done += static_cast<std::size_t>(n);
  }
}

void fsyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw StateError(errnoText("cannot open state folder", folder));
  // The result is kept so the descriptor is closed before any throw.
  const int rc = ::fsync(fd);
  ::close(fd);
  // Syncing the folder makes a rename or a new entry in it durable, not only the file's bytes.
  if (rc != 0) throw StateError(errnoText("cannot sync state folder", folder));
}

void ensureFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The is_directory check also catches a path that exists but is a plain file.
  if (ec || !fs::is_directory(folder)) {
    throw StateError("cannot create state folder " + folder.string() + (ec ? ": " + ec.message() : ""));
  }
}

// The shape the switch and the revert rely on. A file edited by hand into another shape is refused here,
// naming the file, rather than failing later in the middle of a revert with a bare JSON type error.
void checkShape(const Document& state, const std::string& file) {
  if (!state.is_object()) throw StateError(file + " does not hold a JSON object");
  const auto steps = state.find("steps");
  // A state with no "steps" member is accepted as it is.
  if (steps == state.end()) return;
  if (!steps->is_array()) throw StateError(file + ": \"steps\" is not a list");
  for (const Document& step : *steps) {
    const bool named = step.is_object() && step.contains("name") && step["name"].is_string();
    // "state" may be absent, but when present it must be text.
    if (!named || (step.contains("state") && !step["state"].is_string())) {
      throw StateError(file + ": each step must be an object with a text \"name\" and \"state\"");
    }
  }
}

}  // namespace

std::string stateFileName(const std::string& key) { return safeName(key) + SUFFIX; }

std::string stateText(const Document& original) {
  // Works on a copy, so the caller's state keeps its unredacted errors; only the top-level and
  // per-step "error" texts are cleaned.
  Document state = original;
  const auto clean = [](Document& holder) {
    if (holder.is_object() && holder.contains("error") && holder["error"].is_string())
      holder["error"] = redact(holder["error"].get<std::string>());
  };
  clean(state);
  if (state.is_object() && state.contains("steps") && state["steps"].is_array()) {
    for (auto& step : state["steps"]) clean(step);
  }
  return state.dump(2) + "\n";
}

Document parseState(const std::string& text, const std::string& where) {
  try {
    Document state = Document::parse(text);
    checkShape(state, where);
    return state;
  } catch (const Document::parse_error& e) {
    // Only JSON syntax errors are wrapped here; checkShape already throws StateError naming the
    // file.
    throw StateError(where + " is not valid JSON: " + e.what());
  }
}

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's tm instead of a shared buffer. The 32 bytes hold the 20 characters
  // plus the terminator.
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

StateStore::StateStore(fs::path folder) : folder_(std::move(folder)) {}

fs::path StateStore::pathFor(const std::string& key) const {
  const std::string name = stateFileName(key);
  const fs::path path = folder_ / name;
  std::error_code ec;
  // A file under the exact name wins. With no folder there is nothing to scan, so the exact name
  // is returned.
  if (fs::exists(path, ec) || !fs::is_directory(folder_, ec)) return path;
  // A live state saved under another case of the same names (by a version that kept the case) is this
  // VNet's state: finding it keeps a second switch refused and lets the revert use its records.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    // Comparing sizes first skips most names without lower-casing them.
    if (other.size() == name.size() && toLower(other) == name) return it->path();
  }
  return path;
}

std::optional<Document> StateStore::load(const std::string& key) const {
  const fs::path path = pathFor(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Tells a VNet with no state (nullopt) apart from a file that exists but cannot be opened.
    if (!fs::exists(path)) return std::nullopt;
    throw StateError("cannot read state file " + path.string());
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parseState(buffer.str(), "state file " + path.string());
}

void StateStore::save(const std::string& key, const Document& state) const {
  ensureFolder(folder_);
  const fs::path path = pathFor(key);
  // The leading dot hides the temporary file from keys(). The pid keeps two processes' files
  // apart, and the shared folder keeps rename on one file system.
  const fs::path temp = folder_ / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const std::string text = stateText(state);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw StateError(errnoText("cannot create", temp));
  try {
    writeAll(fd, text, temp);
    // The data must be on disk before the rename makes it the live state.
    if (::fsync(fd) != 0) throw StateError(errnoText("cannot sync", temp));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw StateError(errnoText("cannot close", temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is built before unlink, which may change errno.
    const std::string message = errnoText("cannot rename into", path);
    ::unlink(temp.c_str());
    throw StateError(message);
  }
  fsyncFolder(folder_);
}

void StateStore::archive(const std::string& key) const {
  const fs::path path = pathFor(key);
  std::string stamp = utcNow();
  // The stamp loses its colons, e.g. "2026-12-12T18-40-00Z".
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  fs::path target = path;
  target.replace_extension(".reverted-" + stamp + SUFFIX);
  // Two archives in the same second get "-2", "-3" and so on, and never overwrite one another.
  for (int n = 2; fs::exists(target); ++n) {
    target = path;
    target.replace_extension(".reverted-" + stamp + "-" + std::to_string(n) + SUFFIX);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) throw StateError(errnoText("cannot archive", path));
  fsyncFolder(folder_);
}

std::vector<std::string> StateStore::keys() const {
  std::vector<std::string> keys;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return keys;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // Skips ".lock", temporary files and archived states.
    if (!entry.is_regular_file() || name.front() == '.' || name.find(".reverted-") != std::string::npos)
      continue;
    if (name.size() <= std::strlen(SUFFIX) || name.substr(name.size() - std::strlen(SUFFIX)) != SUFFIX)
      continue;
    // Keys are the file stems, i.e. the names made safe, not the keys as first given.
    keys.push_back(name.substr(0, name.size() - std::strlen(SUFFIX)));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unique_ptr<StateLock> StateStore::lock(const LockHolder&) const {
  // The holder is ignored: a folder lock has nowhere to record it.
  return std::make_unique<StateFolderLock>(folder_);
}

int StateStore::unlock(bool, std::ostream& out) const {
  out << "the lock of the state folder " << folder_.string()
      << " ends with the run that holds it, however it ends: nothing to unlock\n";
  return 0;
}

StateFolderLock::StateFolderLock(const fs::path& folder) {
  ensureFolder(folder);
  const fs::path path = folder / ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw StateError(errnoText("cannot open", path));
  // LOCK_NB makes a second run fail at once instead of waiting. The ".lock" file itself is never
  // removed.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw StateError("another dm-switch run is using the state folder " + folder.string());
  }
}

StateFolderLock::~StateFolderLock() {
  // The flock is released once this and every descriptor sharing it (e.g. inherited by child
  // processes) is closed.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dm::driver
