// Reading a field of the items of a repeated message field where the items are, without copying
// them out; and writing one entry of a repeated field straight in its wire form.
#ifndef MESSAGE_RUNTIME_ARRAY_LOOKUP_H_
#define MESSAGE_RUNTIME_ARRAY_LOOKUP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "message_runtime/nano_message.h"

// Whether an item of the repeated message field `fieldID` holds exactly `value` in its string field
// `itemFieldID`: what reading the items out with APMPBMessageGetArray and their strings with
// APMPBMessageGetString would answer, read where the items are instead of copied. Misuse of
// `fieldID` is logged as APMPBMessageGetArray logs it; false then.
bool APMPBMessageArrayHasItemWithString(const NANOMessageBase& message, int32_t fieldID,
                                        int32_t itemFieldID, std::string_view value);

// Appends one length-delimited entry of the field with wire number `fieldNumber` (its tag, the
// length of `bytes`, then `bytes`) to `out`: what the encoder writes for one item of a repeated
// message field whose encoding is `bytes`.
void APMPBAppendLengthDelimitedEntry(uint32_t fieldNumber, std::string_view bytes,
                                     std::string* out);

#endif  // MESSAGE_RUNTIME_ARRAY_LOOKUP_H_
