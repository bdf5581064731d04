#include "engine.hpp"

#include <algorithm>

#include "dm/logconf.hpp"
#include "interrupt.hpp"

namespace dm::driver {
namespace {

constexpr const char* FORMAT = "dm-switch-state/1";

std::shared_ptr<spdlog::logger> log() { return logconf::getLogger("dm-switch"); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Document* findEntry(Document& state, const std::string& name) {
  for (auto& entry : state["steps"]) {
    if (entry.value("name", "") == name) return &entry;
  }
  return nullptr;
}

Step* findStep(VnetSession& session, const std::string& name) {
  for (Step* step : session.steps()) {
    if (step->name() == name) return step;
  }
  return nullptr;
}

std::size_t recordSize(const Document& record) {
  // A list counts its entries; any other record is one item.
  if (record.is_array()) return record.size();
  return record.is_null() ? 0 : 1;
}

// Saves unless this is a dry run; every save stamps the time.
void save(const StateStorage& store, const VnetTarget& target, Document& state, const EngineFlags& flags) {
  if (flags.dryRun) return;
  state["updated"] = utcNow();
  store.save(target.stateKey(), state);
}

// Failed items (error lines, or alert lines of steps that report failures so) make a run partial.
Outcome finished(const Counters& counters) {
  return counters.errors > 0 || !failedSteps(counters).empty() ? Outcome::Partial : Outcome::Done;
}

int failedLines(CountingScope& counting, const std::string& step) {
  const Counters now = counting.sink().counters();
  const auto found = now.failed.find(step);
  return found == now.failed.end() ? 0 : found->second;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool pendingUndo(const Document& entry) {
  const std::string state = entry.value("state", "");
  return state == "started" || state == "done";
}

// What the report shows of the state as the run leaves it (saved or, in a dry run, only in memory).
void keepState(VnetResult& result, const Document& state) {
  result.steps = get(state, "steps");
  result.facts = get(state, "vnet");
}

// Closes a result: the counted lines, the records counted on the way, the time taken.
VnetResult& close(VnetResult& result, CountingScope& counting, std::chrono::steady_clock::time_point start) {
  const auto records = result.counters.records;
  result.counters = counting.sink().counters();
  result.counters.records = records;
  result.seconds = secondsSince(start);
  return result;
}

// A stop asked by a signal, at or before `step`: the write in flight has finished and no other started.
// The step stays as it was (started, with what it prepared), so the revert, or a forced switch, takes it up.
VnetResult interrupted(VnetResult& result, Document& state, const std::string& step, bool reverting,
                       const StateStorage& store, const VnetTarget& target, const EngineFlags& flags,
                       CountingScope& counting, std::chrono::steady_clock::time_point start) {
  state["status"] = "stopped";
  state["error"] = std::string(reverting ? "revert" : "switch") + " interrupted at step " + step;
  save(store, target, state, flags);
  result.outcome = Outcome::Stopped;
  result.interrupted = true;
  result.message = (reverting ? "revert interrupted at step " : "interrupted at step ") + step;
  log()->warn("**Alert** " + target.vnetName + " " + result.message +
              (flags.dryRun ? ""
                            : "; state saved in " + store.locationOf(target.stateKey()) +
                                  (reverting ? ", run revert again to finish"
                                             : ", run switch --force to finish or revert to undo")));
  keepState(result, state);
  return close(result, counting, start);
}

// A halt asked by the run (another VNet stopped with an error), before `step`: the steps done so far are
// whole, and no other starts. The switch stops there as if an error had stopped it.
VnetResult halted(VnetResult& result, Document& state, const std::string& step, const StateStorage& store,
                  const VnetTarget& target, const EngineFlags& flags, CountingScope& counting,
                  std::chrono::steady_clock::time_point start) {
  result.message = "stopped before step " + step + ": another VNet of the run stopped with an error";
  state["status"] = "stopped";
  state["error"] = result.message;
  save(store, target, state, flags);
  result.outcome = Outcome::Stopped;
  log()->warn("**Alert** " + target.vnetName + " " + result.message +
              (flags.dryRun ? ""
                            : "; state saved in " + store.locationOf(target.stateKey()) +
                                  ", run switch --force to finish or revert to undo"));
  keepState(result, state);
  return close(result, counting, start);
}

}  // namespace

void checkState(const Document& state, const std::vector<Step*>& steps, const std::string& file) {
  for (const auto& entry : get(state, "steps")) {
    const std::string name = entry.value("name", "");
    const Step* step = nullptr;
    for (const Step* known : steps) {
      if (known->name() == name) step = known;
    }
    if (!step) {
      if (!pendingUndo(entry)) continue;
      throw StateError("state file " + file + ": step \"" + name +
                       "\" is not one this dm-switch knows, so it cannot be undone");
    }
    for (const char* member : {"record", "prepared"}) {
      const Document& record = get(entry, member);
      if (record.is_null()) continue;
      try {
        step->checkRecord(record);
      } catch (const std::exception& e) {
        throw StateError("state file " + file + ": step " + name + ": \"" + member + "\" " + e.what());
      }
    }
  }
}

Document Step::merge(const Document& earlier, const Document& later) const {
  if (earlier.is_null()) return later;
  if (later.is_null()) return earlier;
  if (!earlier.is_array() || !later.is_array()) return later;
  Document merged = earlier;
  for (const auto& item : later) {
    if (std::find(merged.begin(), merged.end(), item) == merged.end()) merged.push_back(item);
  }
  return merged;
}

VnetResult switchVnet(const VnetTarget& target, VnetSession& session, const StateStorage& store,
                      const EngineFlags& flags, const ProgressFn& progress) {
  const auto start = std::chrono::steady_clock::now();
  VnetResult result;
  result.target = target;
  CountingScope counting;

  std::optional<Document> existing = store.load(target.stateKey());
  if (existing && !flags.force) {
    result.outcome = Outcome::Refused;
    result.message = "VNet " + target.vnetName + " already has a switch state (" +
                     store.locationOf(target.stateKey()) + ", status " + existing->value("status", "?") +
                     "): run revert first, or switch again with --force";
    log()->error("**Error** " + result.message);
    return close(result, counting, start);
  }

  if (existing) checkState(*existing, session.steps(), store.locationOf(target.stateKey()));
  Document state = existing ? *existing : Document::object();
  if (!existing) {
    state["format"] = FORMAT;
    state["vnet"] = session.facts();
    state["created"] = utcNow();
    state["steps"] = Document::array();
  }
  state["status"] = "switching";
  state.erase("error");
  save(store, target, state, flags);

  std::vector<Step*> steps;
  for (Step* step : session.steps()) {
    if (step->enabled()) steps.push_back(step);
  }
  std::size_t index = 0;
  for (Step* step : steps) {
    ++index;
    if (stopRequested())
      return interrupted(result, state, step->name(), false, store, target, flags, counting, start);
    if (haltRequested()) return halted(result, state, step->name(), store, target, flags, counting, start);
    counting.sink().setStep(step->name(), step->alertsAreFailures());
    if (progress) progress(index, steps.size(), step->title());
    Document* entry = findEntry(state, step->name());
    if (!entry) {
      state["steps"].push_back(Document{{"name", step->name()}, {"state", "started"}});
      entry = &state["steps"].back();
    }
    const bool wasDone = entry->value("state", "") == "done";
    // What an earlier, interrupted run of this step prepared: the changes it may have made are in no
    // record, so the finished step keeps them.
    const Document carried = get(*entry, "prepared");
    try {
      Document prepared = step->prepare();
      if (!prepared.is_null()) (*entry)["prepared"] = step->merge(get(*entry, "prepared"), prepared);
      if (!wasDone) (*entry)["state"] = "started";
      save(store, target, state, flags);

      Document record = step->forward();
      (*entry)["record"] = step->merge(step->merge(get(*entry, "record"), carried), record);
      (*entry)["state"] = "done";
      entry->erase("prepared");
      entry->erase("error");
      result.counters.records[step->name()] = recordSize(record);
      result.records[step->name()] = record;
      save(store, target, state, flags);
    } catch (const StateError&) {
      throw;
    } catch (const Interrupted&) {
      return interrupted(result, state, step->name(), false, store, target, flags, counting, start);
    } catch (const std::exception& e) {
      if (dynamic_cast<const UnchangedError*>(&e)) {
        // This run changed nothing; only what earlier runs did (their records, or what they prepared for
        // changes they may have made before they stopped) is left to undo.
        if (carried.is_null()) {
          entry->erase("prepared");
        } else {
          (*entry)["prepared"] = carried;
        }
        if (!wasDone && carried.is_null() && get(*entry, "record").is_null()) (*entry)["state"] = "failed";
      }
      (*entry)["error"] = e.what();
      state["status"] = "stopped";
      state["error"] = std::string("step ") + step->name() + ": " + e.what();
      save(store, target, state, flags);
      result.outcome = Outcome::Stopped;
      result.message = "stopped in step " + step->name() + ": " + e.what();
      keepState(result, state);
      log()->error("**Error** " + target.vnetName + " " + result.message +
                   (flags.dryRun ? ""
                                 : "; state saved in " + store.locationOf(target.stateKey()) +
                                       ", run revert to undo what was done"));
      return close(result, counting, start);
    }
  }
  state["status"] = "switched";
  save(store, target, state, flags);
  keepState(result, state);
  close(result, counting, start);
  result.outcome = finished(result.counters);
  const std::string failed = failedSteps(result.counters);
  if (!failed.empty()) result.message = "items failed in step(s) " + failed;
  return result;
}

VnetResult revertVnet(const VnetTarget& target, VnetSession& session, const StateStorage& store,
                      const EngineFlags& flags, const ProgressFn& progress) {
  const auto start = std::chrono::steady_clock::now();
  VnetResult result;
  result.target = target;
  CountingScope counting;

  std::optional<Document> loaded = store.load(target.stateKey());
  if (!loaded) {
    result.outcome = Outcome::Refused;
    result.message =
        "VNet " + target.vnetName + " has no switch state in " + store.where() + ": nothing to revert";
    log()->warn("**Alert** " + result.message + " -- skipped");
    return close(result, counting, start);
  }
  const std::string file = store.locationOf(target.stateKey());
  checkState(*loaded, session.steps(), file);
  Document state = *loaded;
  state["status"] = "reverting";
  state.erase("error");
  save(store, target, state, flags);

  std::vector<Document*> pending;
  for (auto& entry : state["steps"]) {
    if (pendingUndo(entry)) pending.push_back(&entry);
  }
  std::reverse(pending.begin(), pending.end());
  // Steps left to do: their undo failed (their records stay live, so a second revert retries them), or
  // it waits for one that failed. The revert goes on with the others: each one undone is one change
  // less left in the cloud.
  std::vector<std::string> unfinished;
  std::size_t index = 0;
  for (Document* entry : pending) {
    ++index;
    const std::string name = entry->value("name", "");
    if (stopRequested()) return interrupted(result, state, name, true, store, target, flags, counting, start);
    Step* step = findStep(session, name);  // checkState() made sure it is there
    counting.sink().setStep(name, step->alertsAreFailures());
    if (progress) progress(index, pending.size(), "Undo: " + step->title());
    const Document record = step->merge(get(*entry, "record"), get(*entry, "prepared"));
    result.counters.records[name] = recordSize(record);
    result.records[name] = record;
    if (step->undoWaitsForLaterSteps() && !unfinished.empty()) {
      (*entry)["error"] = "waits until step(s) " + joined(unfinished) + " are undone";
      log()->warn("**Alert** " + target.vnetName + " undo of step " + name + " " + entry->value("error", "") +
                  " -- skipped");
      unfinished.push_back(name);
      save(store, target, state, flags);
      continue;
    }
    const int failedBefore = failedLines(counting, name);
    std::string error;
    try {
      step->inverse(record);
    } catch (const StateError&) {
      throw;
    } catch (const Interrupted&) {
      return interrupted(result, state, name, true, store, target, flags, counting, start);
    } catch (const std::exception& e) {
      error = e.what();
      log()->error("**Error** " + target.vnetName + " undo of step " + name + " failed: " + error);
    }
    const int failed = failedLines(counting, name) - failedBefore;
    if (failed > 0) {
      (*entry)["error"] = error.empty() ? std::to_string(failed) + " failure line(s) while undoing" : error;
      unfinished.push_back(name);
    } else {
      (*entry)["state"] = "reverted";
      entry->erase("error");
    }
    save(store, target, state, flags);
  }
  counting.sink().setStep("");
  if (!unfinished.empty()) {
    state["status"] = "stopped";
    state["error"] = "revert of step(s) " + joined(unfinished) + " not finished";
    save(store, target, state, flags);
    result.message = "not every change was undone: step(s) " + joined(unfinished) + " left to do";
    log()->error("**Error** " + target.vnetName + " " + result.message +
                 (flags.dryRun ? "" : "; state kept in " + file + ", run revert again to retry them"));
  } else if (!flags.dryRun) {
    store.archive(target.stateKey());
  }
  keepState(result, state);
  close(result, counting, start);
  // A change left undone is never Done, even when only alert lines told of it.
  result.outcome = unfinished.empty() ? finished(result.counters) : Outcome::Partial;
  return result;
}

}  // namespace dm::driver
