// Recipient packets: a fixed head, variable parts whose lengths stand in int32
// fields of the head, then the recipient list, whose length stands in one
// more field. The head layouts are data, and one rebuild rule serves them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Msg_SvrRecord.h"

struct THeadLayout {
  uint32_t HeadSize;
  std::array<uint32_t, 5> PartFields;  // offsets of the part-length fields, wire order
  uint32_t PartCount;
  uint32_t ListField;  // offset of the list-length field
  uint32_t SendID;     // offset of the sender's ID, 0 when the head has none
};

namespace layouts {
extern const THeadLayout WriteData;   // 1011, 1012, 1032, 1045 (see FileData)
extern const THeadLayout FileData;    // 1045 as the file-data handlers place the list
extern const THeadLayout Iljung;      // 1026, 1027, 1029, 1126, 1127, 1129
extern const THeadLayout PollSend;    // 1140
extern const THeadLayout PollSelect;  // 1142
extern const THeadLayout Notes;       // 3001
extern const THeadLayout LinkMsg;     // 3201, 3301, 3401, 3501
extern const THeadLayout Board;       // 4051, 4053, 4055, 4056; the head of 1033
extern const THeadLayout Msg4054;     // 4054
extern const THeadLayout Chat;        // 2003, 2010
extern const THeadLayout Msg6001;     // 6001
}  // namespace layouts

// Where the recipient list of a received packet lies.
struct TListPlace {
  uint32_t Start = 0;   // head size plus the part lengths
  uint32_t Length = 0;  // the list-length field
};

// Checks a packet of `size` bytes (at least the head) against its layout:
// no negative length, and head, parts and list inside `size`. On success
// fills place and returns true.
bool LocateList(const THeadLayout& layout, const uint8_t* packet, size_t size, TListPlace& place);

// The sender's ID the head names (SendID; "" when the layout has none or
// the packet is shorter than its head).
std::string SenderOf(const THeadLayout& layout, const uint8_t* packet, size_t size);

// The sum of the part lengths as the head gives them (no checks).
int64_t PartsLength(const THeadLayout& layout, const uint8_t* head);

// The list text: from place.Start, at most place.Length bytes, up to the
// first NUL among them unless exact.
std::string ReadList(const uint8_t* packet, const TListPlace& place, bool exact = false);
// The same for the list's length bytes at `at`.
std::string ReadList(const uint8_t* at, uint32_t length, bool exact = false);

// The rebuild rule: head and parts copied as received (Cmd included), the new
// list behind the parts, list-length field and Size set. Returns the new
// Size. The caller guarantees the source holds head and parts and the target
// has room for head, parts and list.
int32_t Repack(const THeadLayout& layout, const uint8_t* source, uint8_t* target,
               const std::string& list);

// The receipt-line summary of a list with `count` recipients: up to ten, the
// list less its closing "|" (empty without one); more, the first ID,
// "(+", count - 1 and ")". The list or ID is cut as a logged value
// (shared/LogValue.h): the summary goes into lines as it is.
std::string RecipientSummary(const std::string& list, int32_t count);
