/*
 * Handles recipient packets through tables of head offsets. LocateList checks a received packet
 * and yields the place from which ReadList takes the list text; Repack puts another list behind
 * the same head and parts, and RecipientSummary shortens a list for a log line. PartsLength and
 * Repack check no length, so negative ones must be refused beforehand, as LocateList does.
 */
#include "RecipientPacket.h"

#include <cstring>

#include "Msg_SvrMain.h"
#include "platform/Text.h"
#include "shared/LogValue.h"

namespace layouts {
// In each row the list-length field is the last four bytes of the head, and PartCount keeps the
// unused zero entries of PartFields from being read as offsets.
const THeadLayout WriteData{452, {436, 440, 444}, 3, 448, 18};
// Leaves out the field at 444: with parts of 10, 20 and 30 bytes the list starts at 482 here, but
// at 512 under WriteData.
const THeadLayout FileData{452, {436, 440}, 2, 448, 18};
const THeadLayout Iljung{388, {376, 380}, 2, 384, 0};
const THeadLayout PollSend{188, {172, 180, 176}, 3, 184, 12};
const THeadLayout PollSelect{92, {84}, 1, 88, 44};
const THeadLayout Notes{184, {160, 164, 168, 172, 176}, 5, 180, 0};
const THeadLayout LinkMsg{224, {200, 204, 208, 212, 216}, 5, 220, 0};
const THeadLayout Board{320, {}, 0, 316, 0};
const THeadLayout Msg4054{56, {}, 0, 52, 0};
const THeadLayout Chat{124, {112, 116}, 2, 120, 0};
const THeadLayout Msg6001{40, {32}, 1, 36, 0};
}  // namespace layouts

std::string SenderOf(const THeadLayout& layout, const uint8_t* packet, size_t size) {
  if (layout.SendID == 0 || size < layout.HeadSize) return {};
  return rec::GetText(packet, layout.SendID, layout.HeadSize - layout.SendID);
}

// Summed in 64 bits, so five large int32 lengths cannot overflow.
int64_t PartsLength(const THeadLayout& layout, const uint8_t* head) {
  int64_t sum = 0;
  for (uint32_t i = 0; i < layout.PartCount; ++i) sum += rec::GetI32(head, layout.PartFields[i]);
  return sum;
}

bool LocateList(const THeadLayout& layout, const uint8_t* packet, size_t size, TListPlace& place) {
  if (size < layout.HeadSize) return false;
  int64_t start = layout.HeadSize;
  for (uint32_t i = 0; i < layout.PartCount; ++i) {
    int32_t part = rec::GetI32(packet, layout.PartFields[i]);
    if (part < 0) return false;
    start += part;
  }
  int32_t list = rec::GetI32(packet, layout.ListField);
  // With PollSelect, a part of 5 and a list of 3, start is 97 and a size of 100 just passes. On
  // failure place stays untouched.
  if (list < 0 || start + list > static_cast<int64_t>(size)) return false;
  place.Start = static_cast<uint32_t>(start);
  place.Length = static_cast<uint32_t>(list);
  return true;
}

std::string ReadList(const uint8_t* packet, const TListPlace& place, bool exact) {
  return ReadList(packet + place.Start, place.Length, exact);
}

std::string ReadList(const uint8_t* at, uint32_t length, bool exact) {
  const auto* p = reinterpret_cast<const char*>(at);
  return std::string(p, exact ? length : strnlen(p, length));
}

int32_t Repack(const THeadLayout& layout, const uint8_t* source, uint8_t* target,
               const std::string& list) {
  const uint32_t n = layout.HeadSize;
  const auto parts = static_cast<size_t>(PartsLength(layout, source));
  const auto l = static_cast<uint32_t>(list.size());
  uint8_t head[512];  // the largest head is 452 bytes
  // The head is saved and edited apart from target, so moving the parts cannot damage it even when
  // both buffers are one.
  std::memcpy(head, source, n);
  rec::PutU32(head, layout.ListField, l);
  rec::PutU32(head, 4, static_cast<uint32_t>(n + parts + l));
  std::memmove(target + n, source + n, parts);  // target may be the source itself
  std::memcpy(target, head, n);
  std::memcpy(target + n + parts, list.data(), l);
  return static_cast<int32_t>(n + parts + l);
}

std::string RecipientSummary(const std::string& list, int32_t count) {
  std::string summary;
  // The caller's count decides the form; the list itself is not counted. "kim|lee|" with 12 gives
  // "kim(+11)".
  if (count <= 10) {
    if (!list.empty() && list.back() == '|')
      AppendLogValue(summary, std::string_view(list).substr(0, list.size() - 1));
    return summary;
  }
  int32_t position = 0;
  std::string first;
  TMainForm::NextToken(list, "|", position, static_cast<int32_t>(list.size()), first);
  AppendLogValue(summary, plat::TrimView(first));
  summary.append("(+").append(std::to_string(count - 1)).append(")");
  return summary;
}
