#pragma once
// Asking the operator before a run changes a live estate, as `terraform apply` does: the plan of the same
// command is shown and only "yes" goes on. Without a terminal to ask on, a run changes nothing unless
// --yes is given.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "dm/core/document.hpp"
#include "options.hpp"

namespace dm::driver {

/// Asks whether the run may go on; false: it changes nothing.
using ConfirmFn = std::function<bool(const Options&)>;

/// Whether the command changes the cloud and so must be confirmed (switch and revert, not in a dry run,
/// without --yes).
bool needsConfirmation(const Options& options);

/// The command line of the dry run that shows what `options` would change: plan for a switch, revert
/// --dry-run for a revert, with the same input, VNets, state folder and endpoints, and a JSON report.
std::vector<std::string> previewCommandLine(const Options& options);

/// The changes of a JSON report as lines for the operator, per VNet.
std::string previewText(const Document& report);

/// Shows `preview` on `out`, asks on `out` and reads the answer from `in`: true only for "yes".
bool askToGoOn(const Options& options, const std::string& preview, std::istream& in, std::ostream& out);

/// The confirmation on a terminal: runs this program again with the preview command line, shows its
/// changes on stderr and asks there, reading the answer from stdin. A preview that fails is shown as
/// such and counts as no.
bool confirmOnTerminal(const Options& options);

}  // namespace dm::driver
