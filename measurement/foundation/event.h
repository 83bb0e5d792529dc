// APMEvent: one logged occurrence of an event, with its origin, name, time, the time of the
// previous occurrence of that name and its typed parameters.
//
// The initialiser validates and sanitises everything it is given, so an event that exists always
// has a valid origin and name and parameters within the limits; invalid parameters are dropped and
// recorded as "_err", "_ev", "_el". The parameter "_o" always holds the origin. Events have
// identity (held by shared_ptr; two events are equal only when they are one object) and are changed
// in place by their setters, so an event must not be shared between threads while it changes.
//
// An event read back from the store may keep its parameters as the stored parameter messages
// (initWithStoredParameters): they are decoded into the map on the first read of the whole map,
// and dropped (the map becoming the only form) by the first change. The single-parameter readers
// read the stored messages in place. Such an event is used by one thread at a time even for
// reading, since its first read fills the map.
#ifndef MEASUREMENT_FOUNDATION_EVENT_H_
#define MEASUREMENT_FOUNDATION_EVENT_H_

#include <memory>
#include <string>
#include <string_view>

#include "measurement/foundation/event_editing.h"
#include "measurement/foundation/stored_event_parameters.h"
#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"

class APMEvent {
 public:
  // nullptr when the origin is not a valid internal or forwarded ("<origin>+ztm") origin, or the
  // name is not a valid event name (with `isPublic`, a valid public one). Nothing else fails.
  static std::shared_ptr<APMEvent> initWithOrigin(std::string_view origin, bool isPublic,
                                                  std::string_view name, double timestamp,
                                                  double previousTimestamp,
                                                  const APMObjectParameters& parameters);
  static std::shared_ptr<APMEvent> initWithOrigin(std::string_view origin, bool isPublic,
                                                  std::string_view name, double timestamp,
                                                  double previousTimestamp,
                                                  APMParameters parameters);
  // The event of a stored event message: origin from its "_o" parameter (which must be a string),
  // nested parameter lists not read. nullptr when it does not make a valid event.
  static std::shared_ptr<APMEvent> initWithEventProto(const APMPBEvent& proto);
  // A stored event kept as its parameter messages: `storedParameters` are the parameter entries of
  // a stored message that APMScanStoredEventMessage accepted for `name` ("_o" among them, as
  // `origin`). nullptr when the origin or the name is not valid.
  static std::shared_ptr<APMEvent> initWithStoredParameters(std::string_view origin,
                                                            std::string_view name, double timestamp,
                                                            double previousTimestamp,
                                                            std::string storedParameters);

  // Copies are built through the initialiser again, not public, so they are re-sanitised.
  std::shared_ptr<APMEvent> copy() const;
  std::shared_ptr<APMEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  std::shared_ptr<APMEvent> copyWithParameters(const APMObjectParameters& parameters) const;

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const APMParameters& parameters() const {
    if (!decoded_) decodeStoredParameters();
    return parameters_;
  }
  // One parameter, read without decoding the others while they are stored; nullopt when absent.
  std::optional<APMParameterView> parameter(std::string_view name) const;
  // The stored parameter entries while the parameters are still the ones read from the store
  // (encoded exactly as protoEvent() encodes them); nullptr once they were changed.
  const std::string* storedParameters() const { return stored_ ? &storedParameters_ : nullptr; }
  // Changes the previous timestamp in place (the parameters stay as they are).
  void setPreviousTimestamp(double previousTimestamp) { previousTimestamp_ = previousTimestamp; }
  // Changes one parameter as it is (no sanitising).
  void setParameter(std::string_view name, APMValue value);
  void removeParameter(std::string_view name);

  // "_c" is the int64 1.
  bool isConversion() const;
  // On: when the value rule passes, "_c" = 1 (and an "_err" of 10 goes). Off: "_c" goes and "_err"
  // becomes 10 unless an error is recorded.
  void setConversion(bool conversion);
  // "_r" is the int64 1 (another kind of "_r" logs 16006 and counts as no).
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);
  // Conversions, "ad_impression" and "_ai" have their value checked.
  bool shouldValidateParams() const;
  // "in_app_purchase" ("_iap") logged by the app must carry a value.
  bool shouldRequireValueParam() const;

  // Merges sanitised default parameters under the event's own (the event's win).
  void applyParameters(const APMObjectParameters& defaults, bool isPublic);
  // Adds "_sn", "_sc" and "_si" from screen parameters; false, changing nothing, when they are
  // invalid, lack "_si", or the event has screen parameters already.
  bool addScreenParameters(const APMObjectParameters& screen);

  // The event in the rules runtime's form: the public name when the name map knows one ("_s" is
  // handed over as "session_start"), the timestamp, and the parameters as plain values (an array as
  // an array of dictionaries converted the same way, arrays inside them dropped).
  APMPEvent editEvent() const;
  // The way back: the internal short name when the map knows the name, the origin from a string
  // "_o" (else "app"), previous timestamp 0, parameters sanitised in internal mode. nullptr when
  // that makes no valid event.
  static std::shared_ptr<APMEvent> eventFromEditEvent(const APMPEvent& editEvent);

  // The wire message: name, timestamps in whole milliseconds (the previous one only when set), and
  // one parameter message per parameter (an array's elements as nested lists).
  APMPBEvent protoEvent() const;

 private:
  APMEvent() = default;
  // The event with a valid origin and name and no parameters yet; nullptr when either is invalid.
  static std::shared_ptr<APMEvent> validatedEvent(std::string_view origin, bool isPublic,
                                                  std::string_view name, double timestamp,
                                                  double previousTimestamp);
  // Takes sanitised parameters, with "_o" and the value rule of conversions.
  void takeSanitizedParameters(APMParameters parameters);
  int64_t int64Parameter(std::string_view name, bool* present = nullptr) const;
  void decodeStoredParameters() const;
  // The map to change: decoded first, the stored form then dropped.
  APMParameters& editableParameters();

  // Decoded lazily from `storedParameters_` while `decoded_` is false.
  mutable APMParameters parameters_;
  mutable bool decoded_ = true;
  bool stored_ = false;
  std::string storedParameters_;
  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
};

// "_err" events.
bool APMIsErrorEvent(const APMEvent& event);
// "_assc", "_assr", and "_iap" whose "subscription" is the integer 1.
bool APMIsSubscriptionEvent(const APMEvent& event);
// The elements of all array parameters of the event.
int64_t APMTotalArrayItemCount(const APMEvent* event);

#endif  // MEASUREMENT_FOUNDATION_EVENT_H_
