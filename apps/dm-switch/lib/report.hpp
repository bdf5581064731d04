#pragma once
// The machine-readable report of a run (--output json): one JSON document on standard output. Its
// shape is documented in README ("Machine-readable output") and versioned by REPORT_SCHEMA_VERSION:
// members are only ever added within a version.
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "engine.hpp"
#include "options.hpp"

namespace dm::driver {

/// An outcome's name in the JSON report ("done", "partial", "refused", "failed", "stopped", "not_started"),
/// and back (a name not known reads as done).
const char* outcomeName(Outcome outcome);
Outcome outcomeNamed(const std::string& name);

inline constexpr int REPORT_SCHEMA_VERSION = 1;

/// The report of plan, switch or revert: the run, then per VNet its outcome, steps, changes, skipped
/// items, alerts and errors.
Document runReport(const std::vector<VnetResult>& results, const Options& options, int exitStatus);

/// The report of a run that ended before any VNet was worked on (bad input, a state folder in use).
Document failedRunReport(const Options& options, const std::string& error, int exitStatus);

/// The report of status: per state key its saved state (null: none).
Document statusReport(const std::vector<std::pair<std::string, std::optional<Document>>>& states,
                      const std::string& folder, int exitStatus);

/// The changes one subnet line of the switching operations tells of ("  switch S from R to N",
/// "  associate S to N", "  re-associate S from R to N"), as a change entry of the report; null for any
/// other line. `vnetId` names the subnet's VNet.
Document subnetChange(const std::string& vnetId, const std::string& line);

/// The changes a step's record tells of (forward: made or planned by the switch; `revert`: undone), for a
/// VNet of `subscriptionId`.
Document recordChanges(const std::string& step, const Document& record, bool revert,
                       const std::string& subscriptionId);

}  // namespace dm::driver
