/*
 * Takes and holds a lease on one lock blob so only one run works on a set of states. The
 * constructor creates the blob when absent, acquires the lease, stamps the holder as metadata, and
 * only then starts a renewer thread. That thread and check() share mutex_, renewed_ and lost_: the
 * thread renews every RENEW_EVERY, check() renews on demand when the last renewal is older than
 * its argument, and either one records in lost_ why the lease is gone. Once lost_ is set, check()
 * throws on every call and the destructor skips the release.
 */
#include "blob_lease_lock.hpp"

#include "dm/core/errors.hpp"
#include "dm/logconf.hpp"

namespace dm::driver {
namespace {

std::shared_ptr<spdlog::logger> log() { return logconf::getLogger("dm-switch"); }

std::string metadataOr(const azure::BlobItem& blob, const std::string& name) {
  const auto it = blob.metadata.find(name);
  // A missing or empty metadata entry reads as "?", so describeHolder always prints all four
  // fields.
  return it == blob.metadata.end() || it->second.empty() ? "?" : it->second;
}

// A refusal means the lease is gone (broken, expired and taken, or never ours); anything else (no reply,
// throttling) may pass.
bool isRefusal(const AzureError& e) { return e.status() == 409 || e.status() == 412 || e.status() == 400; }

}  // namespace

std::string metadataValue(const std::string& text) {
  std::string value;
  // Each byte outside 0x20..0x7e is replaced one for one, so the length stays: a tab, or each byte
  // of a multi-byte UTF-8 character, becomes its own '?'.
  for (char c : text) value.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return value;
}

std::string describeHolder(const azure::BlobItem& lockBlob) {
  return "host " + metadataOr(lockBlob, "host") + ", user " + metadataOr(lockBlob, "user") + ", since " +
         metadataOr(lockBlob, "started") + ", command: " + metadataOr(lockBlob, "command");
}

BlobLeaseLock::BlobLeaseLock(std::shared_ptr<azure::BlobClient> client, std::string lockBlob,
                             const LockHolder& holder, std::string unlockHint)
    : client_(std::move(client)), lockBlob_(std::move(lockBlob)) {
  try {
    try {
      // Create-only write: when the blob already exists it fails with 409 or 412 and the existing
      // blob, metadata included, is kept.
      client_->put(lockBlob_, "", azure::BlobCondition::absent());
    } catch (const AzureError& e) {
      // It exists already (and may be leased): the lease decides.
      if (e.status() != 409 && e.status() != 412) throw;
    }
    try {
      leaseId_ = client_->acquireLease(lockBlob_, LEASE_SECONDS, azure::newLeaseId());
    } catch (const AzureError& e) {
      // 409 means another lease holds the blob; its properties are read only to name that holder
      // from the metadata it wrote. Any other status goes to the outer handler.
      if (e.status() != 409) throw;
      const auto blob = client_->properties(lockBlob_);
      throw StateError("another dm-switch run holds the lock " + url() + " (" +
                       (blob ? describeHolder(*blob) : std::string("holder unknown")) +
                       "); if that run is dead: " + unlockHint);
    }
    // Written with leaseId_, since a leased blob takes writes only from the lease holder.
    client_->setMetadata(lockBlob_,
                         {{"host", metadataValue(holder.host)},
                          {"user", metadataValue(holder.user)},
                          {"started", metadataValue(holder.started)},
                          {"command", metadataValue(holder.command)}},
                         leaseId_);
  } catch (const AzureError& e) {
    // leaseId_ is set only once the lease was acquired, so this releases it only when the metadata
    // write failed.
    if (!leaseId_.empty()) {
      try {
        client_->releaseLease(lockBlob_, leaseId_);
      } catch (const std::exception&) {
        // It expires by itself.
      }
    }
    throw StateError("cannot take the lock " + url() + ": " + e.what());
  }
  // Set before the thread starts, so the renewer's tolerance window for failures counts from the
  // acquisition.
  renewed_ = std::chrono::steady_clock::now();
  renewer_ = std::thread([this] { renewLoop(); });
}

BlobLeaseLock::~BlobLeaseLock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the renewer's wait predicate sees it and returns at once, instead of
    // after up to 15 s.
    stopping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
  if (!lost_.empty()) return;  // broken by another: releasing it could only fail
  try {
    client_->releaseLease(lockBlob_, leaseId_);
  } catch (const std::exception& e) {
    log()->warn("**Alert** cannot release the lock " + url() + ": " + e.what() + "; it expires within " +
                std::to_string(LEASE_SECONDS) + " s");
  }
}

std::string BlobLeaseLock::url() const { return client_->location().blobUrl(lockBlob_); }

void BlobLeaseLock::renewLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ && lost_.empty()) {
    // wait_for returns true only when stopping_ is set; a plain 15 s timeout returns false and a
    // renewal follows, with the mutex held so check() waits meanwhile.
    if (wake_.wait_for(lock, RENEW_EVERY, [this] { return stopping_; })) return;
    try {
      client_->renewLease(lockBlob_, leaseId_);
      renewed_ = std::chrono::steady_clock::now();
    } catch (const AzureError& e) {
      // Storage out of reach for a while is borne until the lease would have run out.
      if (!isRefusal(e) &&
          std::chrono::steady_clock::now() - renewed_ < std::chrono::seconds(LEASE_SECONDS - 5))
        continue;
      lost_ =
          "the lock " + url() + " was lost (" + e.what() + "): another run may be working on these states";
      log()->error("**Error** " + lost_ + "; this run stops before its next write");
    }
  }
}

void BlobLeaseLock::check(std::chrono::milliseconds fresh) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lost_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    // With the default fresh of zero this never returns, so every such call renews.
    if (now - renewed_ < fresh) return;
    try {
      client_->renewLease(lockBlob_, leaseId_);
      renewed_ = now;
      return;
    } catch (const AzureError& e) {
      // Unlike the renewer, any failure here ends the lease for the rest of the run, transient or
      // not.
      lost_ = "the lock " + url() + (isRefusal(e) ? " was lost (" : " cannot be renewed (") + e.what() +
              "): another run may be working on these states, or they cannot be saved";
    }
  }
  throw StateError(lost_ + "; this run stops here and writes nothing more");
}

}  // namespace dm::driver
