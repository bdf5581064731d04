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

Outcome finished(const Counters& counters) { return counters.errors > 0 ? Outcome::Partial : Outcome::Done; }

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

}  // namespace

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
    counting.sink().setStep(step->name());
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
  Document state = *loaded;
  state["status"] = "reverting";
  state.erase("error");
  save(store, target, state, flags);

  std::vector<Document*> pending;
  for (auto& entry : state["steps"]) {
    const std::string stepState = entry.value("state", "");
    if (stepState == "started" || stepState == "done") pending.push_back(&entry);
  }
  std::reverse(pending.begin(), pending.end());
  // Steps whose undo logged failures: their records stay live so that a second revert retries them.
  std::vector<std::string> unfinished;
  std::size_t index = 0;
  for (Document* entry : pending) {
    ++index;
    const std::string name = entry->value("name", "");
    if (stopRequested()) return interrupted(result, state, name, true, store, target, flags, counting, start);
    Step* step = findStep(session, name);
    counting.sink().setStep(name);
    try {
      if (!step) throw std::runtime_error("the state names a step this dm-switch does not know: " + name);
      if (progress) progress(index, pending.size(), "Undo: " + step->title());
      const Document record = step->merge(get(*entry, "record"), get(*entry, "prepared"));
      const bool alertsFail = step->undoAlertsAreFailures();
      auto failures = [&] {
        const Counters now = counting.sink().counters();
        return now.errors + (alertsFail ? now.alerts : 0);
      };
      const int failuresBefore = failures();
      step->inverse(record);
      const int failed = failures() - failuresBefore;
      if (failed > 0) {
        (*entry)["error"] = std::to_string(failed) + " failure line(s) while undoing";
        unfinished.push_back(name);
      } else {
        (*entry)["state"] = "reverted";
        entry->erase("error");
      }
      result.counters.records[name] = recordSize(record);
      result.records[name] = record;
      save(store, target, state, flags);
    } catch (const StateError&) {
      throw;
    } catch (const Interrupted&) {
      return interrupted(result, state, name, true, store, target, flags, counting, start);
    } catch (const std::exception& e) {
      (*entry)["error"] = e.what();
      state["status"] = "stopped";
      state["error"] = "revert of step " + name + ": " + e.what();
      save(store, target, state, flags);
      result.outcome = Outcome::Stopped;
      result.message = "revert stopped in step " + name + ": " + e.what();
      keepState(result, state);
      log()->error("**Error** " + target.vnetName + " " + result.message +
                   (flags.dryRun ? "" : "; run revert again to finish"));
      return close(result, counting, start);
    }
  }
  if (!unfinished.empty()) {
    std::string steps;
    for (const auto& name : unfinished) steps += (steps.empty() ? "" : ", ") + name;
    state["status"] = "stopped";
    state["error"] = "revert of step(s) " + steps + " logged failures";
    save(store, target, state, flags);
    result.message = "not every change was undone (step(s) " + steps + " logged failures)";
    log()->error("**Error** " + target.vnetName + " " + result.message +
                 (flags.dryRun ? ""
                               : "; state kept in " + store.locationOf(target.stateKey()) +
                                     ", run revert again to retry them"));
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
