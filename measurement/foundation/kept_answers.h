// Whether the event road keeps the answers it worked out for the next event: a setting's value
// until the configuration changes, the identity's refresh within one event, the raw-event
// metadata's bytes while its inputs are the same, a bundle's consent while no consent write was
// handed over. On by default. Off, every event works each answer out afresh, as the road did
// before it kept them: the tests run the same events both ways and compare what is stored and
// uploaded byte for byte, since keeping an answer may only change how fast the road runs.
//
// Checked, every place that answers with a kept answer also works the answer out afresh, where
// it keeps it, and hands a difference to the check's handler. The rule a kept answer rests on
// ("every writer of what it read tells it") then holds for whatever a test makes the road meet,
// writers nobody listed included: the measurement test programs check every kept answer of every
// row (measurement/foundation/testing/kept_answers_check.cc). A place that keeps an answer reads
// APMKeptAnswersChecked() at its hit and hands both answers to APMCompareKeptAnswer(); a fresh
// answer that may differ by right (a write that came after the hit) is not
// compared.
#ifndef MEASUREMENT_FOUNDATION_KEPT_ANSWERS_H_
#define MEASUREMENT_FOUNDATION_KEPT_ANSWERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

bool APMKeptAnswersEnabled();
// For tests only: switches the keeping for the whole process.
void APMSetKeptAnswersEnabledForTesting(bool enabled);

// Whether kept answers are checked against fresh ones (one atomic read; off outside tests).
bool APMKeptAnswersChecked();
// For tests only: checks every kept answer from now on and hands each difference (where, and
// the two answers) to `handler`, on the thread that found it; nullptr stops checking.
void APMSetKeptAnswersCheckForTesting(std::function<void(const std::string& difference)> handler);
// A kept answer and the one worked out afresh, compared: `where` names the place (a setting's
// name, "a bundle's consent", ...); a difference goes to the handler, bytes escaped.
void APMCompareKeptAnswer(std::string_view where, std::string_view kept, std::string_view fresh);
// For tests only: how many comparisons each place made since the process began, so that a row
// can tell that the check ran where it meant it to.
std::map<std::string, int64_t, std::less<>> APMKeptAnswerComparisonsForTesting();

#endif  // MEASUREMENT_FOUNDATION_KEPT_ANSWERS_H_
