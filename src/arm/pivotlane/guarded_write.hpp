#pragma once
// Read-modify-write of one Azure resource, guarded by the etag of the read: the PUT carries If-Match
// (network_client.hpp), so a change someone else made in between is refused with 412 instead of being
// overwritten. Then the resource is read again and the one intended change applied to what is there now,
// once; a second refusal stops that item with an error naming the resource.
#include <functional>
#include <string>

#include "dm/core/errors.hpp"

namespace dm::arm::pivotlane::guarded_write {

/// What a fresh read says about the intended change.
enum class Reapply {
  Write,        // applied to the fresh copy: send it
  AlreadyDone,  // the resource already holds the intended value: nothing to send
  Changed,      // it moved elsewhere meanwhile: the change no longer applies
};

inline bool isPreconditionFailed(const AzureError& error) { return error.status() == 412; }

/// Sends `changed` with `send` (which starts the write and awaits its end). On 412: `read()` the resource
/// again, `reapply` the change to it and send once more. Returns false when nothing had to be sent the
/// second time. Throws AzureError naming `what` when the change no longer applies or the second try is
/// refused too; any other error of `send` or `read` passes unchanged.
template <class T>
bool writeGuarded(const T& changed, const std::string& what, const std::function<T()>& read,
                  const std::function<Reapply(T&)>& reapply, const std::function<void(const T&)>& send) {
  try {
    send(changed);
    return true;
  } catch (const AzureError& error) {
    if (!isPreconditionFailed(error)) throw;
  }
  T fresh = read();
  switch (reapply(fresh)) {
    case Reapply::AlreadyDone:
      return false;
    case Reapply::Changed:
      throw AzureError(412, "PreconditionFailed",
                       what +
                           " was changed by someone else while it was being written, and no longer holds "
                           "the value the change was made from; it was left as it is");
    case Reapply::Write:
      break;
  }
  try {
    send(fresh);
    return true;
  } catch (const AzureError& error) {
    if (!isPreconditionFailed(error)) throw;
    throw AzureError(
        412, "PreconditionFailed",
        what + " was changed by someone else twice while it was being written; it was left as it is",
        error.requestId());
  }
}

}  // namespace dm::arm::pivotlane::guarded_write
