// Reading a field of the items of a repeated message field where the items are, without copying
// them out.
#ifndef MEASUREMENT_MESSAGES_ARRAY_LOOKUP_H_
#define MEASUREMENT_MESSAGES_ARRAY_LOOKUP_H_

#include <cstdint>
#include <string_view>

#include "measurement/messages/nano_message.h"

// Whether an item of the repeated message field `fieldID` holds exactly `value` in its string field
// `itemFieldID`: what reading the items out with APMPBMessageGetArray and their strings with
// APMPBMessageGetString would answer, read where the items are instead of copied. Misuse of
// `fieldID` is logged as APMPBMessageGetArray logs it; false then.
bool APMPBMessageArrayHasItemWithString(const NANOMessageBase& message, int32_t fieldID,
                                        int32_t itemFieldID, std::string_view value);

#endif  // MEASUREMENT_MESSAGES_ARRAY_LOOKUP_H_
