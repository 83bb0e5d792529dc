// Whether the event road keeps the answers it worked out for the next event: a setting's value
// until the configuration changes, the identity's refresh within one event, the raw-event
// metadata's fingerprint while the metadata is the same, the upload schedule while nothing it
// reads changed. On by default. Off, every event works each answer out afresh, as the road did
// before it kept them: the tests run the same events both ways and compare what is stored and
// uploaded byte for byte, since keeping an answer may only change how fast the road runs.
#ifndef MEASUREMENT_FOUNDATION_KEPT_ANSWERS_H_
#define MEASUREMENT_FOUNDATION_KEPT_ANSWERS_H_

bool APMKeptAnswersEnabled();
// For tests only: switches the keeping for the whole process.
void APMSetKeptAnswersEnabledForTesting(bool enabled);

#endif  // MEASUREMENT_FOUNDATION_KEPT_ANSWERS_H_
