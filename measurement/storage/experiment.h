// The value types of the experimentation component.
//
// An APMEExperiment is one server-side experiment: its id and its flags (APMPBFlag messages) by
// name. The experiment with id 0 is the launched one: its flags apply to every installation.
//
// An APMESnapshot is what the experiment service sent for one client (by SDK name) at one time:
// its experiments by id, when it was made (seconds since 1970) and whether it waits for the client
// to activate it by hand. A C++ copy is exact; copy() is a new snapshot of the same experiments,
// made now and not marked for manual activation.
//
// Both are plain values; the manager keeps them on its serial queue and the task manager on its
// worker queue.
#ifndef MEASUREMENT_STORAGE_EXPERIMENT_H_
#define MEASUREMENT_STORAGE_EXPERIMENT_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/measurement_messages.h"

// The component's clock reading, seconds since 1970 (the dispatch runtime's clock).
double APMENowSeconds();
// Timestamps whose magnitude is below this count as unset.
inline constexpr double kAPMEEpsilon = std::numeric_limits<double>::epsilon();

class APMEExperiment {
 public:
  // An experiment holding `flags`; nullopt without an id (870000). Flags without a name are left
  // out (870006).
  static std::optional<APMEExperiment> initWithExperimentID(std::optional<int32_t> experimentID,
                                                            const std::vector<APMPBFlag>& flags);
  // From the wire: the id of field 0 (0 when absent) and the flags of field 1. Nullopt when the
  // flags cannot be read (870002).
  static std::optional<APMEExperiment> initWithProtobuf(const APMPBExperiment& proto);

  // Stores the flag under its name, replacing one of the same name. A flag without a name is
  // refused (870006).
  void addFlag(const APMPBFlag& flag);
  // The flag of that name; an empty name logs 870007.
  std::optional<APMPBFlag> flagWithName(std::string_view name) const;

  int32_t experimentID() const { return experimentID_; }
  // Every flag, in name order.
  std::vector<APMPBFlag> flags() const;
  // Field 0 the id, field 1 the flags.
  APMPBExperiment proto() const;

 private:
  explicit APMEExperiment(int32_t experimentID) : experimentID_(experimentID) {}

  int32_t experimentID_;
  std::map<std::string, APMPBFlag, std::less<>> flagsByName_;
};

class APMESnapshot {
 public:
  // A snapshot of `experiments` for the client `SDKName`, made now; an empty name gives nullopt
  // (840000). A later experiment with the same id replaces an earlier one.
  static std::optional<APMESnapshot> initWithSDKName(
      std::string_view SDKName, const std::vector<APMEExperiment>& experiments);
  // From the wire: the SDK name of field 0 and the experiments of field 1; experiments that cannot
  // be read are left out. Nullopt without an SDK name.
  static std::optional<APMESnapshot> initWithProtobuf(const APMPBSnapshot& proto);

  // A new snapshot of the same client and experiments, made now and not marked for manual
  // activation.
  APMESnapshot copy() const;

  // The flag of that name from the first experiment, in id order, that has one.
  std::optional<APMPBFlag> flagByName(std::string_view name) const;
  // Adds the flag to the experiment `experimentID`, creating the experiment when it is missing.
  // Without an id, 840003; a flag without a name is refused by the experiment.
  void addFlag(const APMPBFlag& flag, std::optional<int32_t> experimentID);
  void addFlags(const std::vector<APMPBFlag>& flags, std::optional<int32_t> experimentID);

  const std::string& SDKName() const { return SDKName_; }
  // Every experiment, in id order.
  std::vector<APMEExperiment> experiments() const;
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  bool manuallyActivated() const { return manuallyActivated_; }
  void setManuallyActivated(bool manuallyActivated) { manuallyActivated_ = manuallyActivated; }
  // Field 0 the SDK name, field 1 the experiments.
  APMPBSnapshot proto() const;

 private:
  APMESnapshot(std::string SDKName, double timestamp)
      : SDKName_(std::move(SDKName)), timestamp_(timestamp) {}

  std::map<int32_t, APMEExperiment> experimentsByExperimentID_;
  bool manuallyActivated_ = false;
  std::string SDKName_;
  double timestamp_;
};

#endif  // MEASUREMENT_STORAGE_EXPERIMENT_H_
