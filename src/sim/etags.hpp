#pragma once
// Entity tags of the simulated cloud, as Resource Manager's network provider keeps them: every resource and
// every subnet or peering carries an "etag" (W/"<guid>") that changes whenever its body changes, and a write
// with If-Match is refused with 412 PreconditionFailed unless the tag still matches.
#include <optional>
#include <string>
#include <vector>

#include "dm/core/document.hpp"

namespace dm::sim {

/// A fresh weak entity tag: W/"<random guid>".
std::string newEtag();

/// Gives `resource`, and each subnet and peering inside it, an etag where it has none.
void addMissingEtags(Document& resource);

/// After a write: a new etag for every resource and child whose body differs from `before` (or is new),
/// and for the one written (`writtenId`, a child's VNet included), even when its body stayed the same.
void refreshEtags(const std::vector<Document>& before, std::vector<Document>& after,
                  const std::string& writtenId);

/// Throws SimError 412 PreconditionFailed (Azure's shape, with a PreconditionFailedEtagMismatch detail) when
/// `ifMatch` is given and `existing` is absent or carries another etag. "*" matches any existing resource.
void checkIfMatch(const Document* existing, const std::optional<std::string>& ifMatch, const std::string& id);

}  // namespace dm::sim
