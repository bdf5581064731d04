/*
 * Builds the JSON reports of dm-switch from VnetResult values and from saved states. runReport and
 * failedRunReport share runHeader; for each VNet, vnetReport turns step entries, counted lines and
 * saved records into steps, changes, skipped, alerts and errors arrays. Inside it, subnetChange
 * parses change lines and recordChanges turns saved records into old/new pairs. statusReport
 * builds the same outline from saved states alone. outcomeName and outcomeNamed map outcomes and
 * names both ways, so a member's report can be read back.
 */
#include "report.hpp"

#include <sstream>
#include <utility>

namespace dm::driver {

// The names of the report, both ways: a member's report is read back by the parallel run.
constexpr std::pair<Outcome, const char*> OUTCOME_NAMES[] = {
    {Outcome::Done, "done"},     {Outcome::Partial, "partial"}, {Outcome::Refused, "refused"},
    {Outcome::Failed, "failed"}, {Outcome::Stopped, "stopped"}, {Outcome::NotStarted, "not_started"},
};

const char* outcomeName(Outcome outcome) {
  for (const auto& [known, name] : OUTCOME_NAMES) {
    if (known == outcome) return name;
  }
  // "?" is returned only for an outcome missing from OUTCOME_NAMES.
  return "?";
}

Outcome outcomeNamed(const std::string& name) {
  for (const auto& [outcome, known] : OUTCOME_NAMES) {
    if (name == known) return outcome;
  }
  // A name missing from the table yields Outcome::Done.
  return Outcome::Done;
}

namespace {

// Splits on runs of whitespace; for example "  associate web to rt1" gives four words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Trims spaces only, not tabs; an all-space or empty text gives "".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

Document change(const std::string& step, const std::string& resourceId, const std::string& property,
                Document old, Document now) {
  // null in old means the thing did not exist before; null in new means it is gone after.
  return {{"step", step},
          {"resourceId", resourceId},
          {"property", property},
          {"old", std::move(old)},
          {"new", std::move(now)}};
}

// Built from the record's resource_group and route_table_name under the VNet's own subscription.
std::string routeTableId(const std::string& subscriptionId, const Document& record) {
  return "/subscriptions/" + subscriptionId + "/resourceGroups/" + toText(get(record, "resource_group")) +
         "/providers/Microsoft.Network/routeTables/" + toText(get(record, "route_table_name"));
}

// A whole resource deleted by the switch (old: what it was; new: null), or re-created by the revert.
Document resourceChange(const std::string& step, const Document& properties, bool revert) {
  const std::string id = toText(get(properties, "id"));
  // The switch reports the properties as old and null as new; the revert swaps them.
  return revert ? change(step, id, "(resource)", nullptr, properties)
                : change(step, id, "(resource)", properties, nullptr);
}

Document vnetReport(const VnetResult& result, Command command) {
  const bool revert = command == Command::Revert;
  const std::string vnetId = toText(get(result.facts, "id"));
  // An empty or "None" id of the VNet becomes null in the report.
  Document vnet = {{"name", result.target.vnetName},
                   {"subscriptionId", result.target.subscriptionId},
                   {"id", vnetId.empty() || vnetId == "None" ? Document() : Document(vnetId)},
                   {"outcome", outcomeName(result.outcome)},
                   {"interrupted", result.interrupted},
                   {"message", result.message.empty() ? Document() : Document(result.message)},
                   {"seconds", result.seconds}};
  Document steps = Document::array();
  for (const auto& entry : result.steps) {
    const std::string name = toText(get(entry, "name"));
    // The record count comes from the counters by step name; a step not counted gets null.
    const auto count = result.counters.records.find(name);
    steps.push_back(
        {{"name", name},
         {"state", get(entry, "state")},
         {"records", count == result.counters.records.end() ? Document() : Document(count->second)},
         {"error", get(entry, "error")}});
  }
  vnet["steps"] = steps;

  Document changes = Document::array();
  Document skipped = Document::array();
  Document alerts = Document::array();
  Document errors = Document::array();
  for (const auto& line : result.counters.lines) {
    const Document item = {{"step", line.step}, {"text", trimmed(line.text)}};
    // A change line becomes a change only when subnetChange can parse it; otherwise it is dropped,
    // and change lines never enter the item arrays.
    if (line.kind == "change") {
      const Document subnet = subnetChange(vnetId, line.text);
      if (!subnet.is_null()) changes.push_back(subnet);
    } else if (line.kind == "skipped") {
      skipped.push_back(item);
    } else if (line.kind == "alert") {
      alerts.push_back(item);
    } else if (line.kind == "error") {
      errors.push_back(item);
    }
  }
  // Saved records supply the changes that no subnet line describes.
  for (const auto& [step, record] : result.records) {
    for (auto& entry : recordChanges(step, record, revert, result.target.subscriptionId))
      changes.push_back(std::move(entry));
  }
  // A failed VNet always carries at least one error: its message, with a null step, when no error
  // line was counted.
  if (result.outcome == Outcome::Failed && errors.empty())
    errors.push_back({{"step", nullptr}, {"text", result.message}});
  vnet["changes"] = changes;
  vnet["skipped"] = skipped;
  vnet["alerts"] = alerts;
  vnet["errors"] = errors;
  return vnet;
}

Document runHeader(const Options& options, int exitStatus) {
  return {{"schemaVersion", REPORT_SCHEMA_VERSION},
          {"command", commandName(options.command)},
          {"dryRun", options.dryRun},
          {"exitStatus", exitStatus}};
}

}  // namespace

Document subnetChange(const std::string& vnetId, const std::string& line) {
  const std::vector<std::string> w = words(line);
  std::string subnet, from, to;
  // For example "switch web from rt-a to rt-b" gives subnet web, old rt-a, new rt-b; "associate
  // web to rt-b" leaves from empty, so old is null.
  if (w.size() == 6 && (w[0] == "switch" || w[0] == "re-associate") && w[2] == "from" && w[4] == "to") {
    subnet = w[1], from = w[3], to = w[5];
  } else if (w.size() == 4 && w[0] == "associate" && w[2] == "to") {
    subnet = w[1], to = w[3];
  } else {
    return nullptr;
  }
  // The operations name the tables; "None" is a subnet left without one.
  auto table = [](const std::string& name) {
    // An empty name or "None" both become null.
    return name.empty() || name == "None" ? Document() : Document(name);
  };
  return change("subnets", vnetId + "/subnets/" + subnet, "routeTable", table(from), table(to));
}

Document recordChanges(const std::string& step, const Document& record, bool revert,
                       const std::string& subscriptionId) {
  Document changes = Document::array();
  // A domain record is an object; it is reported unless its attached member is false.
  if (step == "domain" && record.is_object() && get(record, "attached") != false) {
    // The controller's gateway, by name: it has no Azure resource ID.
    const Document domain = get(record, "domain");
    // The switch moves the gateway into the domain (old null, new domain); the revert reverses it.
    changes.push_back(change(step, toText(get(record, "spoke_gw_name")), "securityDomain",
                             revert ? domain : nullptr, revert ? nullptr : domain));
  }
  // Object records stop here; only array records list entries.
  if (!record.is_array()) return changes;
  for (const auto& entry : record) {
    if (step == "propagation") {
      // The record holds the value before the switch.
      const Document before = get(entry, "disable_bgp_route_propagation");
      // The switch flips the saved boolean: before false gives a switch change false to true, and
      // a revert change true to false. A non-boolean gives null.
      const Document after = before.is_boolean() ? Document(!before.get<bool>()) : Document();
      changes.push_back(change(step, routeTableId(subscriptionId, entry), "disableBgpRoutePropagation",
                               revert ? after : before, revert ? before : after));
    } else if (step == "peerings") {
      changes.push_back(resourceChange(step, get(entry, "localPeering"), revert));
      changes.push_back(resourceChange(step, get(entry, "remotePeering"), revert));
    } else if (step == "remote_gateways") {
      const Document& peering = get(entry, "localPeering");
      const Document before = get(peering, "use_remote_gateways");
      // The switch sets useRemoteGateways to false; the revert restores the saved value.
      changes.push_back(change(step, toText(get(peering, "id")), "useRemoteGateways",
                               revert ? Document(false) : before, revert ? before : Document(false)));
    } else if (step == "vnet_lock" || step == "remote_locks") {
      // Lock entries are whole resources, reported like deleted peerings.
      changes.push_back(resourceChange(step, entry, revert));
    }
  }
  return changes;
}

Document runReport(const std::vector<VnetResult>& results, const Options& options, int exitStatus) {
  Document report = runHeader(options, exitStatus);
  Document vnets = Document::array();
  for (const auto& result : results)
    vnets.push_back(result.report.is_null() ? vnetReport(result, options.command) : result.report);
  report["vnets"] = vnets;
  // Per-VNet errors live inside each VNet entry; the run-level array stays empty here.
  report["errors"] = Document::array();
  return report;
}

Document failedRunReport(const Options& options, const std::string& error, int exitStatus) {
  Document report = runHeader(options, exitStatus);
  report["vnets"] = Document::array();
  // For a run that failed before any VNet report: no VNets, one run-level error.
  report["errors"] = Document::array({error});
  return report;
}

Document statusReport(const std::vector<std::pair<std::string, std::optional<Document>>>& states,
                      const std::string& folder, int exitStatus) {
  Document vnets = Document::array();
  for (const auto& [key, state] : states) {
    // Keys have the form SUBSCRIPTION@VNET; without '@', npos + 1 wraps to 0, so both name and
    // subscriptionId become the whole key.
    const std::size_t at = key.find('@');
    Document vnet = {
        {"stateKey", key},          {"name", key.substr(at + 1)}, {"subscriptionId", key.substr(0, at)},
        {"status", "not switched"}, {"updated", nullptr},         {"steps", Document::array()},
        {"error", nullptr}};
    // A key without a state keeps the "not switched" defaults.
    if (state) {
      const Document& name = get(get(*state, "vnet"), "name");
      // The name saved in the state replaces the one taken from the key, when it is a string.
      if (name.is_string()) vnet["name"] = name;
      vnet["status"] = get(*state, "status");
      vnet["updated"] = get(*state, "updated");
      for (const auto& step : get(*state, "steps")) {
        const Document& record = get(step, "record");
        vnet["steps"].push_back({{"name", get(step, "name")},
                                 {"state", get(step, "state")},
                                 {"records", record.is_array() ? Document(record.size()) : Document()},
                                 {"error", get(step, "error")}});
      }
      vnet["error"] = get(*state, "error");
    }
    vnets.push_back(std::move(vnet));
  }
  return {{"schemaVersion", REPORT_SCHEMA_VERSION},
          {"command", "status"},
          {"stateDir", folder},
          {"exitStatus", exitStatus},
          {"vnets", vnets},
          {"errors", Document::array()}};
}

}  // namespace dm::driver
