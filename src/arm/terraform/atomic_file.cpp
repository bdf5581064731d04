#include "arm/terraform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dm::arm::terraform::detail {
namespace {

std::runtime_error ioError(const std::string& what, const std::filesystem::path& path, int err) {
  return std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Closes now, so that a failing close is seen.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view content, const std::filesystem::path& tmp) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ioError("write", tmp, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw ioError("create folder", folder, ec.value());

  // The pid keeps two processes writing the same folder from sharing a temporary file.
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid());
  try {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw ioError("create", tmp, errno);
    writeAll(fd.get(), content, tmp);
    if (::fsync(fd.get()) != 0) throw ioError("sync", tmp, errno);
    if (fd.close() != 0) throw ioError("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw ioError("replace", path, errno);
  } catch (...) {
    std::filesystem::remove(tmp, ec);
    throw;
  }
  // The rename itself is durable only once the folder is synced; a failure here loses nothing written.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace dm::arm::terraform::detail
