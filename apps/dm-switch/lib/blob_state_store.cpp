/*
 * Keeps undo states as blobs under one prefix of a container, with optimistic concurrency on
 * etags. load records each blob's etag, save writes only if the blob is still at that etag (or
 * still absent), and archive copies a state to a time-stamped name before deleting it on the same
 * etag. lock() takes a BlobLeaseLock and wraps it in HeldBlobLock, which for its lifetime sends
 * the ArmContext's writes through LeaseGuardTransport and registers the lease in the store, so
 * save and archive renew it first. etags_ and lock_ are shared under mutex_. openStateStorage
 * picks the folder store or the blob store and chooses the blob authorizer.
 */
#include "blob_state_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "blob_lease_lock.hpp"
#include "dm/azure/arm_context.hpp"
#include "dm/core/errors.hpp"
#include "state_store.hpp"

namespace dm::driver {
namespace {

constexpr const char* SUFFIX = ".json";

bool isConflict(const AzureError& e) { return e.status() == 412 || e.status() == 409; }

std::string archiveStamp() {
  std::string stamp = utcNow();
  // Keeps ':' out of the archive blob names.
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return stamp;
}

}  // namespace

// The run's Azure writes go through this: each first makes sure the lease is still held (renewing it when
// the last renewal is a few seconds old), so a run that lost its lock changes nothing more.
class LeaseGuardTransport : public azure::HttpTransport {
 public:
  LeaseGuardTransport(std::shared_ptr<azure::HttpTransport> inner, std::shared_ptr<BlobLeaseLock> lease)
      : inner_(std::move(inner)), lease_(std::move(lease)) {}
  azure::HttpResponse send(const azure::HttpRequest& request) override {
    // Only writing methods touch the lease; reads pass straight through. A write renews whenever
    // the last renewal is 2 s or more old.
    if (request.method == "PUT" || request.method == "PATCH" || request.method == "DELETE")
      lease_->check(std::chrono::seconds(2));
    return inner_->send(request);
  }

 private:
  std::shared_ptr<azure::HttpTransport> inner_;
  std::shared_ptr<BlobLeaseLock> lease_;
};

// The lock handed to the run: while it lives, every state write renews the lease first and every Azure
// write checks it.
class HeldBlobLock : public StateLock {
 public:
  HeldBlobLock(const BlobStateStore& store, std::shared_ptr<BlobLeaseLock> lease)
      : store_(store), lease_(std::move(lease)) {
    auto& context = azure::ArmContext::current();
    // The transport in place now is kept and put back by the destructor, so two locks held at once
    // must end in the reverse order of their creation.
    unguarded_ = context.transport();
    context.setTransport(std::make_shared<LeaseGuardTransport>(unguarded_, lease_));
    std::lock_guard<std::mutex> lock(store_.mutex_);
    // A raw pointer, valid while this object holds lease_; the destructor clears it before lease_
    // goes.
    store_.lock_ = lease_.get();
  }
  // The run's own check renews only when the background renewal is at least RENEW_EVERY old.
  void check() override { lease_->check(BlobLeaseLock::RENEW_EVERY); }
  ~HeldBlobLock() override {
    azure::ArmContext::current().setTransport(unguarded_);
    std::lock_guard<std::mutex> lock(store_.mutex_);
    store_.lock_ = nullptr;
  }

 private:
  const BlobStateStore& store_;
  std::shared_ptr<BlobLeaseLock> lease_;
  std::shared_ptr<azure::HttpTransport> unguarded_;
};

BlobStateStore::BlobStateStore(std::shared_ptr<azure::BlobClient> client) : client_(std::move(client)) {}

std::string BlobStateStore::where() const { return client_->location().text(); }

std::string BlobStateStore::blobName(const std::string& key) const {
  return client_->location().prefix + stateFileName(key);
}

std::string BlobStateStore::locationOf(const std::string& key) const {
  return client_->location().blobUrl(blobName(key));
}

std::optional<Document> BlobStateStore::load(const std::string& key) const {
  const std::string name = blobName(key);
  std::optional<azure::BlobItem> blob;
  try {
    blob = client_->get(name);
  } catch (const AzureError& e) {
    throw StateError("cannot read state blob " + locationOf(key) + ": " + e.what());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // With no etag known, the next save of this key is a create-only write.
  if (!blob) {
    etags_.erase(name);
    return std::nullopt;
  }
  // A body that fails to parse throws before its etag is recorded.
  Document state = parseState(blob->body, "state blob " + locationOf(key));
  etags_[name] = blob->etag;
  return state;
}

void BlobStateStore::checkLock() const {
  // lock_ is the BlobLeaseLock itself, so its check() runs with a freshness of zero and renews the
  // lease before every state write or archive.
  if (lock_) lock_->check();
}

void BlobStateStore::save(const std::string& key, const Document& state) const {
  const std::string name = blobName(key);
  const std::string body = stateText(state);
  std::lock_guard<std::mutex> lock(mutex_);
  checkLock();
  const auto known = etags_.find(name);
  // After a load that found nothing, the write fails if another run created the blob since; after
  // a load that returned etag E, it fails unless the blob is still at E.
  const azure::BlobCondition condition =
      known == etags_.end() ? azure::BlobCondition::absent() : azure::BlobCondition::etag(known->second);
  try {
    // The new etag is kept, so a later save of the same key chains on this write.
    etags_[name] = client_->put(name, body, condition);
    return;
  } catch (const AzureError& e) {
    if (!isConflict(e)) throw StateError("cannot write state blob " + locationOf(key) + ": " + e.what());
  }
  // A write whose reply was lost and that the transport sent again fails its own condition: the blob
  // then holds exactly this state, and nothing was lost.
  std::optional<azure::BlobItem> now;
  try {
    now = client_->get(name);
  } catch (const AzureError& e) {
    // Unread, the blob may hold this state or another run's: say what failed, not a conflict.
    throw StateError("cannot read state blob " + locationOf(key) + " back after its write was refused (" +
                     e.what() + "); run status to see what it holds");
  }
  // Same body: treated as this run's own write, and its etag is adopted.
  if (now && now->body == body) {
    etags_[name] = now->etag;
    return;
  }
  throw StateError("state blob " + locationOf(key) + " was " +
                   (condition.ifNoneExists ? "created" : "changed") +
                   " by another run since this one read it; nothing was overwritten: check its status and "
                   "run again");
}

void BlobStateStore::archive(const std::string& key) const {
  const std::string name = blobName(key);
  std::lock_guard<std::mutex> lock(mutex_);
  checkLock();
  try {
    const std::optional<azure::BlobItem> blob = client_->get(name);
    if (!blob) throw StateError("cannot archive state blob " + locationOf(key) + ": there is none");
    const auto known = etags_.find(name);
    // The check applies only to keys loaded or saved in this run; a key never seen here is
    // archived whatever its etag.
    if (known != etags_.end() && known->second != blob->etag)
      throw StateError("state blob " + locationOf(key) +
                       " was changed by another run since this one wrote it; it is left as it is");
    // For example "p/x.json" becomes "p/x.reverted-STAMP.json", then "-2", "-3" and so on on
    // collisions. The twentieth conflict is rethrown and reported as a StateError below.
    const std::string base =
        name.substr(0, name.size() - std::string(SUFFIX).size()) + ".reverted-" + archiveStamp();
    for (int n = 1;; ++n) {
      const std::string target = base + (n == 1 ? "" : "-" + std::to_string(n)) + SUFFIX;
      try {
        client_->put(target, blob->body, azure::BlobCondition::absent());
        break;
      } catch (const AzureError& e) {
        if (!isConflict(e) || n >= 20) throw;
      }
    }
    // Only the state that was copied is deleted: one written since stays live.
    client_->remove(name, azure::BlobCondition::etag(blob->etag));
    etags_.erase(name);
  } catch (const AzureError& e) {
    throw StateError("cannot archive state blob " + locationOf(key) + ": " + e.what());
  }
}

std::vector<std::string> BlobStateStore::keys() const {
  const std::string& prefix = client_->location().prefix;
  std::vector<std::string> names;
  try {
    names = client_->list(prefix);
  } catch (const AzureError& e) {
    throw StateError("cannot list the states in " + where() + ": " + e.what());
  }
  std::vector<std::string> keys;
  const std::size_t suffix = std::string(SUFFIX).size();
  for (const std::string& full : names) {
    // Names are taken relative to the prefix. Hidden names, names in subfolders, archives and
    // blobs not ending in ".json" are skipped; the rest, stripped of the suffix, come back sorted.
    const std::string name = full.substr(prefix.size());
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find(".reverted-") != std::string::npos)
      continue;
    if (name.size() <= suffix || name.substr(name.size() - suffix) != SUFFIX) continue;
    keys.push_back(name.substr(0, name.size() - suffix));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unique_ptr<StateLock> BlobStateStore::lock(const LockHolder& holder) const {
  // The lock blob lives under the same prefix as the states, giving one lock per prefix. The hint
  // is the command that breaks it.
  auto lease = std::make_shared<BlobLeaseLock>(client_, client_->location().prefix + LOCK_BLOB, holder,
                                               "dm-switch unlock --state-url " + where() + " --force");
  return std::make_unique<HeldBlobLock>(*this, std::move(lease));
}

int BlobStateStore::unlock(bool force, std::ostream& out) const {
  const std::string name = client_->location().prefix + LOCK_BLOB;
  const std::string url = client_->location().blobUrl(name);
  try {
    const std::optional<azure::BlobItem> blob = client_->properties(name);
    if (!blob) {
      out << "no lock at " << url << ": nothing to unlock\n";
      return 0;
    }
    // Only "leased" and "breaking" count as held; any other lease state, or an empty one, leaves
    // nothing to unlock.
    const bool held = blob->leaseState == "leased" || blob->leaseState == "breaking";
    out << "lock " << url << " (lease " << (blob->leaseState.empty() ? "?" : blob->leaseState)
        << "), last taken by " << describeHolder(*blob) << "\n";
    if (!held) {
      out << "nobody holds it: nothing to unlock\n";
      return 0;
    }
    if (!force) {
      out << "if that run is dead, break the lock with: dm-switch unlock --state-url " << where()
          << " --force\n";
      // Exit status 1: a live lock was found and left alone.
      return 1;
    }
    // The holder's next renewal is refused, which ends its lease through check() or the renewer.
    client_->breakLease(name);
    out << "lock broken: the run that held it stops before its next state write\n";
    return 0;
  } catch (const AzureError& e) {
    throw StateError("cannot unlock " + url + ": " + e.what());
  }
}

std::unique_ptr<StateStorage> openStateStorage(const std::string& url, const std::string& folder,
                                               std::shared_ptr<azure::TokenCredential> credential) {
  // No URL: the folder store, and the credential is not used.
  if (url.empty()) return std::make_unique<StateStore>(folder);
  azure::BlobLocation location = azure::BlobLocation::parse(url);
  std::shared_ptr<azure::BlobAuthorizer> authorizer;
  const char* key = std::getenv(STATE_ACCOUNT_KEY_ENV);
  // A non-empty account key takes precedence over the Azure AD credential; an empty variable
  // counts as unset.
  if (key && *key) {
    authorizer = azure::makeSharedKeyAuthorizer(location.account, key);
  } else if (credential) {
    authorizer = azure::makeBearerAuthorizer(std::move(credential));
  } else {
    throw ConfigError(
        "the state URL " + location.text() +
        " needs Azure AD credentials (an input with azure_cred, -f FILE) or the account key in " +
        STATE_ACCOUNT_KEY_ENV);
  }
  auto client = std::make_shared<azure::BlobClient>(std::move(location), std::move(authorizer),
                                                    azure::ArmContext::current().transport());
  return std::make_unique<BlobStateStore>(std::move(client));
}

}  // namespace dm::driver
