// The repack family: one rule (Repack) over the head layouts.
#include "Msg_SvrMain.h"
#include "RecipientPacket.h"

// Counts three parts, including the one whose length stands at 444. With raw pointers nothing here
// can check the room in dst.
int32_t TMainForm::RepackWriteData(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::WriteData, src, dst, list);
}

// Sizes dst itself, unlike the pointer versions. src must already hold a full head, because its
// length fields are read without a look at src.size().
int32_t TMainForm::RepackWriteDataStream(const TBytes& src, TBytes& dst, const std::string& list) {
  const THeadLayout& layout = layouts::WriteData;
  dst.resize(layout.HeadSize + static_cast<size_t>(PartsLength(layout, src.data())) + list.size());
  // Both pointers are taken after the resize, which may have moved the buffer.
  return Repack(layout, src.data(), dst.data(), list);
}

// Two parts: lengths of 100 and 20 with a list of 6 bytes give 388 + 120 + 6 = 514.
int32_t TMainForm::RepackIljungData(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::Iljung, src, dst, list);
}

int32_t TMainForm::RepackPollSend(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::PollSend, src, dst, list);
}

int32_t TMainForm::RepackPollSelect(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::PollSelect, src, dst, list);
}

// This layout has no parts, so the list starts right at 320 and bytes that src holds behind its
// head are not carried over.
int32_t TMainForm::RepackBoardMessage(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::Board, src, dst, list);
}

int32_t TMainForm::RepackMsg4054(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::Msg4054, src, dst, list);
}

// The four link-message routines are one routine under four names.
int32_t TMainForm::RepackLinkageMsg(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::LinkMsg, src, dst, list);
}

// Goes through RepackLinkageMsg, as the next two do, so a change of layout there reaches all four.
int32_t TMainForm::RepackHttpMsg(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return RepackLinkageMsg(src, dst, list);
}

int32_t TMainForm::RepackMssqlMsg(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return RepackLinkageMsg(src, dst, list);
}

int32_t TMainForm::RepackOracleMsg(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return RepackLinkageMsg(src, dst, list);
}

int32_t TMainForm::RepackChatData(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::Chat, src, dst, list);
}

int32_t TMainForm::RepackMsg6001(const uint8_t* src, uint8_t* dst, const std::string& list) {
  return Repack(layouts::Msg6001, src, dst, list);
}
