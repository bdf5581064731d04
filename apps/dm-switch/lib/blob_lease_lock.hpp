#pragma once
// The lock of a blob state store: a lease on one lock blob per state prefix, so a run on any machine
// keeps every other run off the same states, as the folder lock does on one machine. One lock per prefix
// rather than per VNet: a run works on several VNets, and taking them one by one could leave two runs
// each holding half of what the other needs.
//
// The lease lasts 60 s. A background thread renews it every 15 s, so a step that runs for minutes keeps it;
// a run that dies lets it expire within a minute (or `dm-switch unlock --force` breaks it at once). The run
// also renews it before each state write, and before each Azure write when the last renewal is more than a
// few seconds old (check()): a lease lost mid-run (broken by `unlock --force`, expired, or storage out of
// reach) stops the run before its next write, and from then on it writes nothing.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dm/azure/blob_client.hpp"
#include "state_storage.hpp"

namespace dm::driver {

class BlobLeaseLock : public StateLock {
 public:
  static constexpr int LEASE_SECONDS = 60;
  static constexpr std::chrono::seconds RENEW_EVERY{15};

  /// Creates the lock blob when missing, acquires its lease and writes `holder` on it as metadata.
  /// Throws StateError naming the holder when another run has the lease, or when storage refuses.
  BlobLeaseLock(std::shared_ptr<azure::BlobClient> client, std::string lockBlob, const LockHolder& holder,
                std::string unlockHint);
  /// Stops renewing and releases the lease.
  ~BlobLeaseLock() override;
  BlobLeaseLock(const BlobLeaseLock&) = delete;
  BlobLeaseLock& operator=(const BlobLeaseLock&) = delete;

  /// Renews the lease unless it was renewed less than `fresh` ago. Throws StateError when it is lost or
  /// cannot be renewed; once thrown, every later check throws the same: nothing may be written any more.
  void check(std::chrono::milliseconds fresh = std::chrono::milliseconds(0));

 private:
  void renewLoop();
  std::string url() const;

  std::shared_ptr<azure::BlobClient> client_;
  std::string lockBlob_;
  std::string leaseId_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string lost_;  // why the lease is lost (the error every later check throws); empty while held
  std::chrono::steady_clock::time_point renewed_;
  std::thread renewer_;
};

/// The holder written on a lock blob, as one line: "host H, user U, since S, command: C".
std::string describeHolder(const azure::BlobItem& lockBlob);

/// Metadata values are HTTP header values: printable ASCII only, anything else becomes '?'.
std::string metadataValue(const std::string& text);

}  // namespace dm::driver
