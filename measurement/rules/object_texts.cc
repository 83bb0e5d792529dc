// The strings a run makes and the texts it reads: see object_texts.h for the rules and their rows.
#include "measurement/rules/object_texts.h"

#include <string>
#include <string_view>
#include <utility>

#include "measurement/rules/object_manager.h"

bool APMPObjectManager::stringFits(size_t length, APMPError* error) {
  if (length > limits_.stringLength) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  // Checked here, where the memory is taken: a native loop that makes strings (splitting, the
  // items of a loop) stops at the memory or work budget, not one evaluation later. Callers without
  // an error out-parameter leave the check to the next evaluation.
  if (error != nullptr) {
    if (!memoryFits(APMPString::chargeFor(length), error)) return false;
    if (work_ > limits_.work || fuseBlown()) {
      stopNextEvaluation();
      APMPSetError(error, kAPMPErrorResourceLimit);
      return false;
    }
  }
  chargeNewString(length);
  return true;
}

APMPRuntimeValue APMPObjectManager::makeString(std::u16string text, APMPError* error,
                                               APMPTextMaker maker) {
  if (!stringFits(text.size(), error)) return APMPRuntimeValue();
  return APMPRuntimeValue::string(std::move(text), budget_, maker);
}

APMPRuntimeValue APMPObjectManager::makeConcatenation(std::u16string_view head,
                                                      std::u16string_view tail, APMPError* error,
                                                      APMPTextMaker maker) {
  if (!stringFits(head.size() + tail.size(), error)) return APMPRuntimeValue();
  return APMPRuntimeValue::concatenation(head, tail, budget_, maker);
}

APMPText APMPObjectManager::textOf(const APMPRuntimeValue& value, APMPError* error) {
  if (value.isString()) {
    const std::u16string_view text = value.stringPayload();
    chargeLongText(text.size());
    return APMPText::of(text);
  }
  // Without an error to report, the next evaluation stops the run instead.
  if (value.isNumber() && !APMPNumberTextIsShort(value.numberPayload()) &&
      !chargeWork(kConversionWork, error) && error != nullptr) {
    return APMPText::owning(u"");
  }
  return APMPText::owning(value.stringValueOrError(error));
}
