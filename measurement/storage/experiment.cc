/*
 * Builds and serializes experiments and snapshots. An experiment indexes its flags by name, and a
 * snapshot indexes its experiments by id. Both can be built from their protobuf messages or turned
 * back into them. Each factory logs a code and returns nullopt for input it refuses. The protobuf
 * readers drop unreadable inner parts but fail when the list itself cannot be read.
 */
#include "measurement/storage/experiment.h"

#include <utility>

#include "measurement/storage/experiment_monitor.h"
#include "platform/dispatch/queue.h"

// Reads the dispatch runtime clock, so tests that replace that clock also control snapshot
// timestamps.
double APMENowSeconds() { return platform::dispatch::runtimeClock()->nowSeconds(); }

// --- APMEExperiment ---

std::optional<APMEExperiment> APMEExperiment::initWithExperimentID(
    std::optional<int32_t> experimentID, const std::vector<APMPBFlag>& flags) {
  // The id is checked before any flag is looked at, so a missing id discards every flag.
  if (!experimentID.has_value()) {
    APMELog(2, 870000, "Cannot create an experiment without ID");
    return std::nullopt;
  }
  APMEExperiment experiment(*experimentID);
  // Flags are added in order, so a later flag with a repeated name replaces the earlier one.
  for (const APMPBFlag& flag : flags) experiment.addFlag(flag);
  return experiment;
}

std::optional<APMEExperiment> APMEExperiment::initWithProtobuf(const APMPBExperiment& proto) {
  // A missing id field becomes 0 instead of failing.
  int32_t experimentID = APMPBMessageHasField(proto, APMPBExperiment::kExperimentId)
                             ? APMPBMessageGetInt32(proto, APMPBExperiment::kExperimentId)
                             : 0;
  std::optional<std::vector<APMPBFlag>> flags =
      APMPBMessageGetArray<APMPBFlag>(proto, APMPBExperiment::kFlags);
  // Only an unreadable flag list fails the whole experiment. Nameless flags inside a readable list
  // are merely skipped by addFlag().
  if (!flags.has_value()) {
    APMELog(2, 870002, "Cannot create an experiment with invalid flags");
    return std::nullopt;
  }
  return initWithExperimentID(experimentID, *flags);
}

void APMEExperiment::addFlag(const APMPBFlag& flag) {
  std::optional<std::string> name = APMPBMessageGetString(flag, APMPBFlag::kName);
  if (!name.has_value()) {
    APMELog(2, 870006, "Cannot add a flag without name into an experiment. ID", experimentID_);
    return;
  }
  // The name is moved into the map key. The flag message is stored whole, name field included.
  flagsByName_.insert_or_assign(*std::move(name), flag);
}

std::optional<APMPBFlag> APMEExperiment::flagWithName(std::string_view name) const {
  // An empty name is logged. A non-empty name that is absent returns nullopt without a log.
  if (name.empty()) {
    APMELog(2, 870007, "Cannot retrieve a flag without a flag name");
    return std::nullopt;
  }
  auto it = flagsByName_.find(name);
  if (it == flagsByName_.end()) return std::nullopt;
  return it->second;
}

std::vector<APMPBFlag> APMEExperiment::flags() const {
  std::vector<APMPBFlag> flags;
  flags.reserve(flagsByName_.size());
  // Iterating the map yields flags sorted by name, whatever order they were added in.
  for (const auto& [name, flag] : flagsByName_) flags.push_back(flag);
  return flags;
}

APMPBExperiment APMEExperiment::proto() const {
  APMPBExperiment proto;
  APMPBMessageSetInt32(proto, APMPBExperiment::kExperimentId, experimentID_);
  // Flags are written in name order, not arrival order.
  APMPBMessageSetArray(proto, APMPBExperiment::kFlags, flags());
  return proto;
}

// --- APMESnapshot ---

std::optional<APMESnapshot> APMESnapshot::initWithSDKName(
    std::string_view SDKName, const std::vector<APMEExperiment>& experiments) {
  // This is the only check that makes snapshot creation fail. A snapshot with no experiments is
  // accepted.
  if (SDKName.empty()) {
    APMELog(2, 840000, "Cannot create snapshot with an invalid SDK name", SDKName);
    return std::nullopt;
  }
  // The timestamp is always the current clock reading. Creation from the wire does not keep any
  // time from the message.
  APMESnapshot snapshot{std::string(SDKName), APMENowSeconds()};
  for (const APMEExperiment& experiment : experiments) {
    snapshot.experimentsByExperimentID_.insert_or_assign(experiment.experimentID(), experiment);
  }
  return snapshot;
}

std::optional<APMESnapshot> APMESnapshot::initWithProtobuf(const APMPBSnapshot& proto) {
  // A missing SDK name becomes "", which initWithSDKName() then refuses with 840000.
  std::string name = APMPBMessageGetString(proto, APMPBSnapshot::kSdkName).value_or("");
  std::vector<APMEExperiment> experiments;
  std::optional<std::vector<APMPBExperiment>> protos =
      APMPBMessageGetArray<APMPBExperiment>(proto, APMPBSnapshot::kExperiments);
  if (!protos.has_value()) {
    APMELog(2, 840001, "Cannot create snapshot with an experiment list of nil");
    return std::nullopt;
  }
  for (const APMPBExperiment& experimentProto : *protos) {
    // An experiment whose flags cannot be read is left out. The rest of the snapshot still loads.
    if (auto experiment = APMEExperiment::initWithProtobuf(experimentProto)) {
      experiments.push_back(*std::move(experiment));
    }
  }
  return initWithSDKName(name, experiments);
}

APMESnapshot APMESnapshot::copy() const {
  // Only the SDK name and experiments carry over. The timestamp is taken fresh, and manual
  // activation falls back to its default of false.
  APMESnapshot copy{SDKName_, APMENowSeconds()};
  copy.experimentsByExperimentID_ = experimentsByExperimentID_;
  return copy;
}

std::optional<APMPBFlag> APMESnapshot::flagByName(std::string_view name) const {
  // Experiments are searched in ascending id order, so the flag comes from the lowest id that has
  // one. An empty name makes each experiment log 870007.
  for (const auto& [id, experiment] : experimentsByExperimentID_) {
    if (auto flag = experiment.flagWithName(name)) return flag;
  }
  return std::nullopt;
}

void APMESnapshot::addFlag(const APMPBFlag& flag, std::optional<int32_t> experimentID) {
  if (!experimentID.has_value()) {
    APMELog(2, 840003, "Cannot add flag into empty experiment ID");
    return;
  }
  auto it = experimentsByExperimentID_.find(*experimentID);
  if (it == experimentsByExperimentID_.end()) {
    // The new experiment is created with the given id and no flags. initWithExperimentID() returns
    // a value whenever an id is present, so the dereference holds here.
    it = experimentsByExperimentID_
             .emplace(*experimentID, *APMEExperiment::initWithExperimentID(*experimentID, {}))
             .first;
  }
  it->second.addFlag(flag);
}

void APMESnapshot::addFlags(const std::vector<APMPBFlag>& flags,
                            std::optional<int32_t> experimentID) {
  // Each flag is added independently. With no id, every flag logs 840003 and none is added.
  for (const APMPBFlag& flag : flags) addFlag(flag, experimentID);
}

std::vector<APMEExperiment> APMESnapshot::experiments() const {
  std::vector<APMEExperiment> experiments;
  experiments.reserve(experimentsByExperimentID_.size());
  for (const auto& [id, experiment] : experimentsByExperimentID_) experiments.push_back(experiment);
  return experiments;
}

APMPBSnapshot APMESnapshot::proto() const {
  APMPBSnapshot proto;
  APMPBMessageSetString(proto, APMPBSnapshot::kSdkName, SDKName_);
  std::vector<APMPBExperiment> experiments;
  // Experiments are serialized in ascending id order.
  for (const auto& [id, experiment] : experimentsByExperimentID_) {
    experiments.push_back(experiment.proto());
  }
  APMPBMessageSetArray(proto, APMPBSnapshot::kExperiments, experiments);
  return proto;
}
