// APMAudience: the on-device bookkeeping of the server's audiences. It stores the audience
// definitions as filter rows when a configuration arrives, evaluates the filters (their meaning is
// audience_filters.h) against every event and user property that goes into an upload bundle, keeps
// per audience two bit sets (which filters have a result, which results are true) plus timestamps
// for dynamic and sequence filters, and hands the results to each bundle together with the results
// the previous bundle carried. All state lives in the measurement database.
//
// The interface bundling calls, in this order, for each bundle (all on the worker queue):
//   1. if a raw event of the bundle is the session start "_s":
//        clearEvaluationResultsForSessionScopedFilters(), then for each user attribute of the
//        bundle evaluateFiltersForNanoUserProperty(attribute, nullptr, std::nullopt);
//   2. with one APMAudienceEvaluationPass for the whole bundle, for each event after its
//      aggregates were incremented and saved: evaluateFiltersForEvent(event, aggregates, &cache)
//      (false abandons the bundle);
//   3. for each user attribute: evaluateFiltersForNanoUserProperty(attribute, &cache, earliest
//      event timestamp of the bundle);
//   4. resultsForBundling(&results, &cache): the results the pass changed are written with the
//      bundle's, and the leaf results go into the bundle (false: log 23113 and send none). A
//      bundle that sampling empties writes the pass's results alone (saveEvaluationResults).
// When a configuration is parsed, the controller calls updateAudiences() with its audiences.
//
// Bit addressing: filter f is bit f % 64 of word f / 64 (bit 0 least significant); the status and
// result arrays always have the same length. Timestamps are stored cut to whole seconds.
//
// Every database failure is logged with its code and makes the operation return false; a failure
// that reports no error counts as an empty answer or as success.
#ifndef MEASUREMENT_DATA_AUDIENCE_H_
#define MEASUREMENT_DATA_AUDIENCE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "measurement/data/audience_filters.h"
#include "measurement/data/sequence_timestamps_cache.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"

// What the evaluation needs of a stored event or property filter.
struct APMAudienceFilter {
  int32_t audienceID = 0;
  int32_t filterID = 0;
  bool sessionScoped = false;
  bool dynamic = false;
  bool sequence = false;
  bool isEventFilter = true;

  static APMAudienceFilter of(const APMEventFilter& filter);
  static APMAudienceFilter of(const APMPropertyFilter& filter);
};

// The state of one evaluation pass over a bundle (the design's timestamps cache): the dynamic and
// sequence timestamps by audience, the latest result of each audience the pass has read or
// changed (its bit words decoded once, so that a bundle's events neither read nor decode the same
// rows again and again), the audiences whose results changed and are not saved yet, and what a
// failed save logs. APMAudience::resultsForBundling() (or saveEvaluationResults(), for a bundle
// that goes without results) encodes and writes each changed audience once, inside the bundle's
// transaction; an evaluation made without a pass writes its own changes at its end.
class APMAudienceEvaluationPass {
 public:
  // Fills the audience's dynamic and sequence timestamps from its stored result, once per cache.
  void populateCachedTimestamps(const std::optional<APMFilterResult>& result, int32_t audienceID);
  // The same from the result's data decoded already (nullopt: none, or it did not decode).
  void populateCachedTimestamps(const std::optional<APMPBResultData>& data, int32_t audienceID);
  // A sequence filter records the step (an event filter adds, a property filter replaces); a
  // dynamic or session-scoped filter keeps the later of its cached time and this one (an earlier
  // one logs 6037); a plain filter records nothing.
  void addEvaluationTimestamp(double timestamp, const APMAudienceFilter& filter);
  // In ascending filter id order, cut to whole seconds; empty when none.
  std::vector<APMPBDynamicFilterResultTimestamp> dynamicTimestampsForAudienceID(
      int32_t audienceID) const;
  // nullopt when the audience has no sequence cache.
  std::optional<std::vector<APMPBSequenceFilterResultTimestamp>> sequenceTimestampsForAudienceID(
      int32_t audienceID) const;

 public:
  // A stored filter with its decoded message (nullopt when its data does not decode) and its
  // regular expressions, compiled once with it. A pass decodes the stored filters of a name in
  // order within its fuse, so a configuration too large to decode in one pass is decoded over
  // several; a filter not decoded yet cannot be evaluated.
  template <typename Filter, typename Message>
  struct Decoded {
    Filter filter;
    std::optional<Message> message;
    APMFilterPatterns patterns;
    bool decoded = false;
  };

  // The latest result of an audience in this pass, with its bit words decoded once.
  // Until the audience's timestamps are in the pass, the data of the result as read is kept
  // decoded for them, so that the result is decoded once. When the result as read had not
  // changed since the bundle before (its previous bytes are its current ones), that data is also
  // the previous data the bundle sends, and is kept for it (`readDataIsPrevious`).
  struct KnownResult {
    std::optional<APMFilterResult> stored;
    std::vector<uint64_t> status;
    std::vector<uint64_t> results;
    bool timestampsCached = false;
    std::optional<APMPBResultData> readData;
    bool readDataIsPrevious = false;
  };

 private:
  friend class APMAudience;

  std::map<int32_t, std::map<int32_t, double>> cachedDynamicFilterEvaluationTimestamps_;
  std::map<int32_t, APMSequenceTimestampsCache> cachedSequenceEvaluationTimestamps_;
  std::map<int32_t, KnownResult> results_;
  // Audiences whose result changed and is not saved yet, and what a failed save logs: the codes
  // and the name of the last evaluation that changed one.
  std::set<int32_t> unsaved_;
  void noteUnsavedChange(int64_t saveFailedCode, const char* saveFailedMessage,
                         std::string_view name);
  int64_t saveFailedCode_ = 0;
  const char* saveFailedMessage_ = nullptr;
  std::string lastChangedName_;
  // Whether this pass has looked at the filter tables' version: once per pass, not per evaluation.
  bool filterTablesLooked_ = false;
};

// What one audience's encoding may hold, as the message decoder counts it, when a configuration's
// audiences are decoded one at a time from its bytes, each in the step that stages it: 2^16 fields
// (an audience of the most parameter filters one may hold, 100 filters of 50, is about 36,000) and
// as many texts as a configuration's audiences may hold together. Decoding is part of the step and
// cannot be cut: an audience of 100 filters of 250 parameter filters (the largest limits a reply
// may set, about 200,000 fields) took 15-20 ms to decode and its step 40-80 ms. Past it the
// audience is refused alone (6009), as an invalid one is; an encoding that is no audience at all
// refuses the configuration as not valid (23135).
inline constexpr measurement_messages::DecodeLimits kAPMAudienceDecodeLimits{
    .maxFields = size_t{1} << 16, .maxTextBytes = kAPMAudienceMaxConfigurationBytes};

// The audience ID an audience's encoding holds at its top level (the last one, as the decoder
// keeps it), read without decoding the rest; 0 when it holds none.
int32_t APMEncodedAudienceID(std::string_view encoded);

// A configuration's audiences on their way to the store. Decoding (for audiences that arrive
// encoded), measuring, validating, renaming, encoding and staging them runs in steps
// (APMAudience::stageAudiences), each within its processor-time fuse
// (kAPMAudienceArrivalStepCpuLimit), so that the worker runs events between them; the staged
// filters then replace the stored ones at once (APMAudience::switchInAudiences, in the caller's
// transaction). Until then events are evaluated against the stored filters. The audiences are read
// in place: what they are read from outlives the arrival. An arrival owns its staging by the
// generation it takes at its first step: once another arrival has begun or been switched in, its
// steps and its switch fail and the stored audiences stay.
class APMAudienceArrival {
 public:
  explicit APMAudienceArrival(std::span<const APMPBAudience> audiences)
      : audiences_(audiences), count_(audiences.size()) {}
  // Audiences as they arrived, each encoding decoded by the step that meets it; `count` is how
  // many the configuration holds (encodings past the most a configuration may hold need not be
  // kept: such a configuration's audiences are refused whole).
  APMAudienceArrival(std::vector<std::string_view> encoded, size_t count)
      : encoded_(std::move(encoded)), count_(count) {}
  APMAudienceArrival(const APMAudienceArrival&) = delete;
  APMAudienceArrival& operator=(const APMAudienceArrival&) = delete;

  // The limits the audiences are validated against, when they are not those in force (a
  // configuration's own, before it is).
  void setLimits(const APMAudienceLimits& limits) { limits_ = limits; }
  // Audiences done so far (staged, or skipped as invalid), and the steps taken.
  size_t audiencesDone() const { return next_ - (current_ ? 1 : 0); }
  int steps() const { return steps_; }
  // What the audiences decoded so far hold, as kAPMAudienceMaxConfigurationBytes counts it.
  size_t heldBytes() const { return held_; }
  // An audience's encoding did not decode: the configuration is not valid.
  bool undecodable() const { return undecodable_; }
  // Whether the rows are staged in tables (more than kAPMAudienceRowsKeptByArrival) rather than
  // kept until the switch; tests stage even the smallest arrival in tables.
  bool stagedInTables() const { return inTables_; }
  void stageInTablesForTesting() { rowsKept_ = 0; }

 private:
  friend class APMAudience;

  std::span<const APMPBAudience> audiences_;
  std::vector<std::string_view> encoded_;
  size_t count_ = 0;
  std::optional<APMAudienceLimits> limits_;
  // The generation taken at the first step; nullopt before it.
  std::optional<int64_t> generation_;
  // The configuration's audiences were refused whole (too many, or holding too much): the stored
  // ones stay, and the switch changes nothing.
  bool refused_ = false;
  bool undecodable_ = false;
  // The next audience to begin, and the one begun and not done when a step's fuse blew inside it:
  // decoded (when it arrived encoded), then measured and validated, then staged a filter at a
  // time. The next step goes on where this one stopped.
  size_t next_ = 0;
  struct Begun {
    explicit Begun(size_t begunIndex) : index(begunIndex) {}
    size_t index;
    std::optional<APMPBAudience> decoded;
    bool measured = false;
    bool validated = false;
    int32_t audienceID = 0;
    size_t eventFilters = 0;
    size_t propertyFilters = 0;
  };
  std::optional<Begun> current_;
  int steps_ = 0;
  size_t held_ = 0;
  std::set<int32_t> accepted_;
  // The rows of a small arrival, written at the switch; past rowsKept_ they go to the staging
  // tables, and every later row with them.
  bool inTables_ = false;
  size_t rowsKept_ = kAPMAudienceRowsKeptByArrival;
  std::vector<APMEventFilter> eventRows_;
  std::vector<APMPropertyFilter> propertyRows_;
  // Validation compiles under one budget for the configuration, each distinct expression once.
  int64_t compileUnitsUsed_ = 0;
  APMFilterPatternCompiler compiler_;
};

class APMAudience {
 public:
  explicit APMAudience(std::shared_ptr<APMDatabase> database);

  // Replaces the stored filter definitions by those of the valid audiences (invalid ones are
  // logged and skipped): every step of the arrival below, one after the other, then the switch in
  // one transaction (the caller's when it holds one): a failed save keeps the old definitions
  // whole.
  bool updateAudiences(std::span<const APMPBAudience> audiences);
  bool updateAudiences(const std::vector<APMPBAudience>& audiences) {
    return updateAudiences(std::span<const APMPBAudience>(audiences));
  }
  // One step of an arrival: at the first, the arrival takes its generation (dropping what a
  // stopped one staged) and the audience count is checked (past it, 6008, nothing of them is saved
  // and the arrival is staged with nothing to switch in); then audiences are decoded, measured
  // (past what a configuration may hold, 9014, the same), validated, renamed, encoded and staged
  // in order until all are, or the step's fuse blows after at least one. kFailed (a database
  // failure, staging another arrival took, or an encoding that does not decode: logged): the
  // arrival's staging is dropped and the arrival is over.
  enum class ArrivalStep { kMore, kStaged, kFailed };
  ArrivalStep stageAudiences(APMAudienceArrival& arrival);
  // After the last step, in the caller's transaction: stale results are deleted and the staged
  // filters replace the stored ones (for a refused arrival nothing changes), unless another arrival
  // has begun or been switched in since this one began. False (logged) rolls the transaction back.
  bool switchInAudiences(APMAudienceArrival& arrival);
  // Drops the staging of an arrival, after its transaction ended (a rolled-back one would bring
  // a staging dropped inside it back) or instead of its switch; another arrival's is left alone.
  void endArrival(APMAudienceArrival& arrival);

  // Above the result limit, deletes the results of audiences that are neither stored nor in
  // `audienceIDs`.
  bool maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs);

  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates* aggregates,
                               APMAudienceEvaluationPass* cache);
  // Reads, decodes and compiles the stored filters of each of `names`, as their first evaluation
  // would, until the thread's processor time reaches `until`: ahead of the evaluations, in a turn
  // the caller bounds, so that no evaluation pays for it. What is done is kept (the evaluations
  // and the next call go on from it); a call that finds the time spent still reads a first run of
  // rows or decodes a first filter. kReady: every name's filters were ready (or cannot be read,
  // which their evaluation reports) and the call did nothing; kPrepared: they are now; else
  // kMore, or kStuck when the call got no further.
  enum class Preparation { kReady, kPrepared, kMore, kStuck };
  Preparation prepareFiltersForEventNames(const std::vector<std::string>& names,
                                          platform::Duration until);
  // Whether some event name may have stored filters: false only when the filter tables, looked at
  // as a pass looks at them, hold no event filter row. Then preparing any names finds nothing (the
  // caller need not look for the names at all) and evaluating any event changes nothing (the
  // caller need not evaluate). True when the tables could not be looked at.
  bool mayHaveStoredEventFilters();
  bool evaluateFiltersForEventName(std::string_view eventName, const APMParameters& parameters,
                                   const APMEventAggregates* aggregates, double eventTimestamp,
                                   APMAudienceEvaluationPass* cache);
  // The same, the parameters asked for only when a filter reads them.
  bool evaluateFiltersForEventName(std::string_view eventName,
                                   absl::FunctionRef<const APMParameters&()> parameters,
                                   const APMEventAggregates* aggregates, double eventTimestamp,
                                   APMAudienceEvaluationPass* cache);
  bool evaluateFiltersForUserProperty(const APMUserAttribute& attribute,
                                      APMAudienceEvaluationPass* cache, double evaluationTimestamp);
  // The wire attribute with an empty origin; `evaluationTime` nullopt means its last-set time.
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& attribute,
                                          APMAudienceEvaluationPass* cache,
                                          std::optional<double> evaluationTime);
  // Writes the results the pass changed, each audience once (in one statement run per result),
  // and forgets them: for a bundle whose events were evaluated but that carries no results. False
  // (logged with the save-failure code of the last evaluation that changed a result) abandons the
  // bundle as a failed evaluation would.
  bool saveEvaluationResults(APMAudienceEvaluationPass* cache);
  // The leaf results for the bundle; what goes in becomes the "previous" of the next bundle. With
  // a pass, the results it changed and has not saved are taken as stored and written with the
  // bundle's own, each audience once: what saveEvaluationResults() then this without a pass would
  // store and return. A failed write is logged with the pass's save-failure code when it had
  // results to save.
  bool resultsForBundling(std::optional<std::vector<APMPBAudienceLeafFilterResult>>* results,
                          APMAudienceEvaluationPass* cache = nullptr);
  // At a session start: session-scoped filters go back to unevaluated. Read only while the
  // stored filter rows weigh what a configuration may hold (as a pass reads them); else nothing is
  // cleared (logged once when weighed, 9016) and true is returned.
  bool clearEvaluationResultsForSessionScopedFilters();

  static bool isFilterResultTrueForFilterID(const std::optional<APMFilterResult>& result,
                                            int32_t filterID);
  static APMFilterResult updatedFilterResultWithFilterID(
      int32_t filterID, int32_t audienceID, const std::optional<APMFilterResult>& currentResult,
      std::optional<bool> newEvaluationResult, const APMAudienceEvaluationPass& cache);
  // The bit steps of updatedFilterResultWithFilterID on decoded words (both arrays grow together).
  // False, nothing changed, for an id below zero (it addresses no bit).
  static bool updateFilterBits(int32_t filterID, std::optional<bool> newEvaluationResult,
                               std::vector<uint64_t>& status, std::vector<uint64_t>& results);
  // The result data of the words and the pass's timestamps of the audience.
  static APMPBResultData resultDataWithBits(int32_t audienceID, const std::vector<uint64_t>& status,
                                            const std::vector<uint64_t>& results,
                                            const APMAudienceEvaluationPass& cache);
  // A result whose current data is the words and the pass's timestamps of the audience.
  static APMFilterResult filterResultWithBits(int32_t audienceID,
                                              const std::vector<uint64_t>& status,
                                              const std::vector<uint64_t>& results,
                                              const std::optional<std::string>& previousResults,
                                              const APMAudienceEvaluationPass& cache);

  const std::shared_ptr<APMDatabase>& database() const { return database_; }

 private:
  // Runs `block` in a transaction of its own unless the caller holds one.
  bool inTransaction(const std::function<bool()>& block);
  // Forgets the decoded and compiled filters: the stored ones are about to change.
  void forgetDecodedFilters();
  // Decodes the stored filters of one name that are not decoded yet, in order, compiling their
  // expressions within what is left of the configuration's compile budget (a filter past it is
  // logged once, 9010), until done or until the pass's fuse blows.
  template <typename Filter, typename Message>
  void decodeFilters(std::deque<APMAudienceEvaluationPass::Decoded<Filter, Message>>& filters,
                     platform::CpuFuse* fuse, size_t most = SIZE_MAX);

  // What tells whether the filter tables' rows may have changed since an earlier look: the
  // store, the commits of other connections, and a counter of this connection's changes to either
  // table that triggers of the connection keep in a temporary table (so a rollback takes its
  // changes to the counter back with it, and a rollback or emptied table elsewhere moves nothing).
  struct FilterTablesVersion {
    int64_t store = 0;
    int64_t otherCommits = 0;
    int64_t changes = 0;
    bool operator==(const FilterTablesVersion&) const = default;
  };
  // The version now, making the counter and its triggers on the connection when they are not
  // there; nullopt when it cannot be read (nothing read now can be kept).
  std::optional<FilterTablesVersion> readFilterTablesVersion();
  // Forgets the decoded and compiled filters, and the compile work spent on them, when either
  // filter table may have changed since they were read: they hold only while the version is the
  // one taken before the reads. Looked at once per evaluation pass.
  void forgetDecodedFiltersUnlessCurrent(APMAudienceEvaluationPass& pass);
  // Whether the stored filter rows together weigh no more than a configuration may hold (one
  // query over the rows' lengths; logged, 9016, when they weigh more); nullopt when they could not
  // be weighed (logged too). `eventFilterRows`: the event filter rows counted by the same query.
  std::optional<bool> storedFiltersWithinBound(int64_t* eventFilterRows);

  std::shared_ptr<APMDatabase> database_;
  // The stored filters by name, with their messages decoded once: they change only with the
  // configuration (updateAudiences() forgets them), so they are read once and not for every
  // bundle. Both maps are kept with the version of the tables they were read from.
  std::optional<FilterTablesVersion> filterTablesVersion_;
  // Whether the rows of that version may be read: they weigh what a configuration may hold.
  bool storedFiltersReadable_ = false;
  // The event filter rows of that version (nullopt: not counted).
  std::optional<int64_t> storedEventFilterRows_;
  // The store whose connection has the counter's triggers (0: none yet).
  int64_t versionedStore_ = 0;
  // The stored filters of one name read so far, in row order, with the row id of the last one
  // read and whether all of them are: a pass reads them under its fuse, and a name with more rows
  // than one pass can read is read over several.
  template <typename Filter, typename Message>
  struct NameFilters {
    std::deque<APMAudienceEvaluationPass::Decoded<Filter, Message>> filters;
    int64_t lastRowID = 0;
    bool complete = false;
  };
  std::map<std::string, NameFilters<APMEventFilter, APMPBEventFilter>, std::less<>> eventFilters_;
  std::map<std::string, NameFilters<APMPropertyFilter, APMPBPropertyFilter>, std::less<>>
      propertyFilters_;
  // Where the next pass over each name's filters begins: at the filter the last one could not
  // evaluate (cut short by the fuse or refused by the regex budget), or after it when that pass
  // began its evaluations with it.
  std::map<std::string, size_t, std::less<>> eventPassStart_;
  std::map<std::string, size_t, std::less<>> propertyPassStart_;
  // What compiling the decoded filters' expressions has cost this configuration, in the units of
  // Regex::compileCost(); forgotten with the decoded filters.
  int64_t compileCostSpent_ = 0;
  APMFilterPatternCompiler patternCompiler_;
};

#endif  // MEASUREMENT_DATA_AUDIENCE_H_
