// The repack family: a recipient packet copied with a new recipient list, and
// the helpers that find and read the list of a received packet.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/Msg_SvrConst.h"
#include "server/Msg_SvrMain.h"
#include "server/RecipientPacket.h"
#include "tools/msgclient/ClientPackets.h"

namespace {

using RepackFn = int32_t (*)(const uint8_t*, uint8_t*, const std::string&);

// Sentinel for target bytes the rebuild must not touch.
constexpr uint8_t kUntouched = 0xEE;

// Tells whether a head byte has a meaning that the test pattern must not destroy: the command and
// size in bytes 0 to 7, the 4-byte length of the list, or the 4-byte length of a part.
bool IsLengthField(const THeadLayout& layout, size_t offset) {
  // The range is half open: a field at 36 covers offsets 36 to 39, and 40 is outside.
  auto within = [&](uint32_t field) { return offset >= field && offset < field + 4; };
  if (offset < 8 || within(layout.ListField)) return true;
  for (uint32_t i = 0; i < layout.PartCount; ++i)
    if (within(layout.PartFields[i])) return true;
  return false;
}

// A recipient packet whose unnamed head bytes all differ from zero, so that a
// head byte lost or moved on the way shows.
TBytes Packet(uint32_t cmd, const THeadLayout& layout, const std::vector<std::string>& parts,
              const std::string& list) {
  // The packet is built with correct lengths first; the loop then changes only head bytes that are
  // not length fields, so the routines can still find the parts and the list.
  TBytes p = msgclient::RecipientPacket(cmd, layout, parts, list);
  for (size_t i = 0; i < layout.HeadSize; ++i)
    if (!IsLengthField(layout, i)) p[i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

// Rebuilds into a target full of sentinels, larger than any result here.
TBytes Rebuild(RepackFn fn, const TBytes& source, const std::string& list, int32_t& result) {
  // A result is the source with its old list replaced, so it cannot exceed source plus new list.
  // The 64 bytes on top leave sentinels behind the longest result, where an overrun shows.
  TBytes target(source.size() + list.size() + 64, kUntouched);
  // The routine gets no target size, so the room reserved above is what keeps its writes in
  // bounds.
  result = fn(source.data(), target.data(), list);
  return target;
}

// Takes the count from the caller and does not stop at a NUL; the range must lie inside p.
std::string Text(const TBytes& p, size_t from, size_t count) {
  return std::string(reinterpret_cast<const char*>(p.data()) + from, count);
}

// Sizes by hand: a head of 40, a part of 10 and a list of 12 make 62. With the 6 bytes of "user2|"
// the result is 56, and the list starts at 50.
TEST(Repack, Msg6001WithAShorterList) {
  TBytes source = Packet(MSG_6001, layouts::Msg6001, {"0123456789"}, "user1|user2|");
  ASSERT_EQ(source.size(), 62u);
  int32_t size = 0;
  TBytes target = Rebuild(&TMainForm::RepackMsg6001, source, "user2|", size);

  EXPECT_EQ(size, 56);
  EXPECT_EQ(rec::GetU32(target.data(), 4), 56u);
  EXPECT_EQ(rec::GetI32(target.data(), 36), 6);
  for (size_t i = 0; i < 50; ++i) {
    // The two fields that have to change are left out here, the packet size at 4 and the list
    // length at 36; both were checked above.
    if ((i >= 4 && i < 8) || (i >= 36 && i < 40)) continue;
    EXPECT_EQ(target[i], source[i]) << "byte " << i;
  }
  EXPECT_EQ(Text(target, 50, 6), "user2|");
  for (size_t i = 56; i < target.size(); ++i) ASSERT_EQ(target[i], kUntouched) << "byte " << i;
}

TEST(Repack, PollAnswerListFollowsTheAnswer) {
  const std::string answer(20, 'a');
  TBytes source = Packet(MSG_POLLSELECT, layouts::PollSelect, {answer}, "user1|user2|user3|");
  int32_t size = 0;
  TBytes target = Rebuild(&TMainForm::RepackPollSelect, source, "user1|", size);

  // The head is 92 bytes, followed by 20 of answer and 6 of list. The answer's length at 84 must
  // survive, while the list's length at 88 is new.
  EXPECT_EQ(size, 118);
  EXPECT_EQ(rec::GetU32(target.data(), 4), 118u);
  EXPECT_EQ(rec::GetI32(target.data(), 84), 20);
  EXPECT_EQ(rec::GetI32(target.data(), 88), 6);
  EXPECT_EQ(Text(target, 92, 20), answer);
  EXPECT_EQ(Text(target, 112, 6), "user1|");
  EXPECT_EQ(target[118], kUntouched);
}

// An empty list is legal: its length field becomes 0 and the packet stops behind "second!", at 388
// + 5 + 7 = 400.
TEST(Repack, EmptyListEndsWithTheLastPart) {
  TBytes source = Packet(ILJUNG_WRITEDATA, layouts::Iljung, {"first", "second!"}, "u1|u2|");
  int32_t size = 0;
  TBytes target = Rebuild(&TMainForm::RepackIljungData, source, "", size);

  EXPECT_EQ(size, 388 + 5 + 7);
  EXPECT_EQ(rec::GetU32(target.data(), 4), 400u);
  EXPECT_EQ(rec::GetI32(target.data(), 384), 0);
  // Bytes 8 to 383 take in both part lengths, at 376 and 380, so these are shown to be copied
  // unchanged; 384 is the list length.
  EXPECT_TRUE(std::equal(source.begin() + 8, source.begin() + 384, target.begin() + 8));
  EXPECT_EQ(Text(target, 388, 12), "firstsecond!");
  EXPECT_EQ(target[400], kUntouched);
}

// Uses numbered variants of the commands, so a routine that wrote a fixed command instead of
// copying the source's would be caught.
TEST(Repack, CmdIsCarriedOver) {
  struct Case {
    uint32_t Cmd;
    const THeadLayout& Layout;
    RepackFn Fn;
  };
  const std::vector<Case> cases = {
      {MSG_WRITEDATA_1012, layouts::WriteData, &TMainForm::RepackWriteData},
      {CHAT_DATA_2010, layouts::Chat, &TMainForm::RepackChatData},
      {RESERVEILJUNG_WRITEDATA_1129, layouts::Iljung, &TMainForm::RepackIljungData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cmd);
    TBytes source = Packet(c.Cmd, c.Layout, {"x", "yy"}, "a|b|");
    int32_t size = 0;
    TBytes target = Rebuild(c.Fn, source, "b|", size);
    EXPECT_EQ(rec::GetU32(target.data(), 0), c.Cmd);
    // The list shrinks from "a|b|" to "b|", 4 bytes to 2, and nothing else may change length.
    EXPECT_EQ(static_cast<size_t>(size), source.size() - 2);
  }
}

// The fourth part is empty, so the routines must step over a zero length without losing their
// place. The parts take 2 + 3 + 4 + 0 + 5 = 14 bytes, and the new list 3 more behind a head of
// 224.
TEST(Repack, FourLinkMessageRoutinesAgree) {
  TBytes source =
      Packet(LINKAGE_MSG, layouts::LinkMsg, {"p1", "p22", "p333", "", "p5555"}, "a|bb|ccc|");
  const std::vector<RepackFn> fns = {&TMainForm::RepackLinkageMsg, &TMainForm::RepackHttpMsg,
                                     &TMainForm::RepackMssqlMsg, &TMainForm::RepackOracleMsg};
  int32_t first = 0;
  TBytes expected = Rebuild(fns[0], source, "bb|", first);
  EXPECT_EQ(first, 224 + 14 + 3);
  EXPECT_EQ(Text(expected, 224, 17), "p1p22p333p5555bb|");
  for (size_t i = 1; i < fns.size(); ++i) {
    int32_t size = 0;
    // Whole targets are compared, sentinels included. They have equal sizes because source and
    // list are the same, so a stray write behind the result shows as well.
    EXPECT_EQ(Rebuild(fns[i], source, "bb|", size), expected) << "routine " << i;
    EXPECT_EQ(size, first);
  }
}

// The stream form under the signature of the others.
int32_t StreamForm(const uint8_t* src, uint8_t* dst, const std::string& list) {
  // The bare pointer carries no size, so the length is added up from the packet's own fields:
  // head, parts and list.
  const int64_t size = layouts::WriteData.HeadSize + PartsLength(layouts::WriteData, src) +
                       rec::GetI32(src, layouts::WriteData.ListField);
  TBytes source(src, src + size);
  TBytes target;
  int32_t result = TMainForm::RepackWriteDataStream(source, target, list);
  // Copies the whole stream result; the caller's target must have room for it, which Rebuild
  // provides.
  std::memcpy(dst, target.data(), target.size());
  return result;
}

// Putting back the list that is already there must be an identity: size, head, parts and list all
// come out byte for byte. That checks each routine against its layout without offsets written out
// by hand.
TEST(Repack, OwnListGivesThePacketBack) {
  struct Case {
    const char* Name;
    RepackFn Fn;
    const THeadLayout& Layout;
    uint32_t Cmd;
  };
  const std::vector<Case> cases = {
      {"WriteData", &TMainForm::RepackWriteData, layouts::WriteData, MSG_WRITEDATA},
      {"WriteDataStream", &StreamForm, layouts::WriteData, MSG_WRITEDATA},
      {"IljungData", &TMainForm::RepackIljungData, layouts::Iljung, ILJUNG_WRITEDATA},
      {"PollSend", &TMainForm::RepackPollSend, layouts::PollSend, MSG_POLLSEND},
      {"PollSelect", &TMainForm::RepackPollSelect, layouts::PollSelect, MSG_POLLSELECT},
      {"BoardMessage", &TMainForm::RepackBoardMessage, layouts::Board, BOARD_READMESSAGE},
      {"Msg4054", &TMainForm::RepackMsg4054, layouts::Msg4054, MSG_4054},
      {"LinkageMsg", &TMainForm::RepackLinkageMsg, layouts::LinkMsg, LINKAGE_MSG},
      {"HttpMsg", &TMainForm::RepackHttpMsg, layouts::LinkMsg, HTTP_MSG},
      {"MssqlMsg", &TMainForm::RepackMssqlMsg, layouts::LinkMsg, MSSQL_MSG},
      {"OracleMsg", &TMainForm::RepackOracleMsg, layouts::LinkMsg, ORACLE_MSG},
      {"ChatData", &TMainForm::RepackChatData, layouts::Chat, CHAT_DATA},
      {"Msg6001", &TMainForm::RepackMsg6001, layouts::Msg6001, MSG_6001},
  };
  // Parts of different lengths, so that a part taken from the wrong field
  // moves the list.
  const std::vector<std::string> parts = {"one", "second", "3", "fourth part", "five5"};
  const std::string list = "user1|user2|user3|";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes source = Packet(c.Cmd, c.Layout, parts, list);
    int32_t size = 0;
    TBytes target = Rebuild(c.Fn, source, list, size);
    EXPECT_EQ(static_cast<size_t>(size), source.size());
    // The target is longer than the source, so only its front part is compared; the next check
    // covers the first byte behind it.
    EXPECT_EQ(TBytes(target.begin(), target.begin() + static_cast<ptrdiff_t>(source.size())),
              source);
    EXPECT_EQ(target[source.size()], kUntouched);
  }
}

// These packets are built without parts, so the list starts directly at HeadSize. It goes from the
// 10 bytes of "old1|old2|" to the 4 of "new|", and a total of n + 4 shows that no rest of the old
// list is counted.
TEST(Repack, BoardAnd4054HeadsAreFollowedByTheList) {
  struct Case {
    RepackFn Fn;
    const THeadLayout& Layout;
    uint32_t Cmd;
  };
  const std::vector<Case> cases = {
      {&TMainForm::RepackBoardMessage, layouts::Board, BOARD_READMESSAGE_4055},
      {&TMainForm::RepackMsg4054, layouts::Msg4054, MSG_4054},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cmd);
    TBytes source = Packet(c.Cmd, c.Layout, {}, "old1|old2|");
    const size_t n = c.Layout.HeadSize;
    int32_t size = 0;
    TBytes target = Rebuild(c.Fn, source, "new|", size);
    EXPECT_EQ(static_cast<size_t>(size), n + 4);
    EXPECT_EQ(rec::GetU32(target.data(), 4), n + 4);
    EXPECT_EQ(rec::GetI32(target.data(), c.Layout.ListField), 4);
    EXPECT_EQ(Text(target, n, 4), "new|");
    EXPECT_EQ(target[n + 4], kUntouched);
    EXPECT_TRUE(std::equal(source.begin() + 8, source.begin() + c.Layout.ListField,
                           target.begin() + 8));
  }
}

TEST(Repack, StreamFormMatchesAndSizesItsTargetExactly) {
  TBytes source = Packet(MSG_WRITEDATA_1012, layouts::WriteData, {"hello", "attach", "x"},
                         "user1|user2|user3|");
  source.insert(source.end(), {'j', 'u', 'n', 'k'});  // bytes behind the list go
  TBytes plain(source.size() + 64, kUntouched);
  // The pointer form gives the reference result. It never learns the source's size and works from
  // the length fields, so the extra bytes behind the list do not reach it.
  const int32_t plainSize = TMainForm::RepackWriteData(source.data(), plain.data(), "user3|");

  struct Case {
    const char* Name;
    TBytes Target;
  };
  // Whatever the target held before, it has to end at exactly 452 + 12 + 6 = 470 bytes: the empty
  // and the 10-byte one grow, the 4096-byte one shrinks.
  std::vector<Case> cases = {
      {"empty target", {}},
      {"larger target", TBytes(4096, kUntouched)},
      {"smaller target", TBytes(10, kUntouched)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t size = TMainForm::RepackWriteDataStream(source, c.Target, "user3|");
    EXPECT_EQ(size, plainSize);
    EXPECT_EQ(size, 452 + 12 + 6);
    // Fatal on purpose: the comparison below runs over the length of Target, and a target left at
    // 4096 bytes would read past the end of plain.
    ASSERT_EQ(c.Target.size(), static_cast<size_t>(size));
    EXPECT_TRUE(std::equal(c.Target.begin(), c.Target.end(), plain.begin()));
  }
}

// The fitting size is 388 + 5 + 7 + 6 = 406. Two cases need more than a check of the sum: parts of
// -4 and 8 add up to a harmless 4, so each part must be tested for its sign. Two parts of
// INT32_MAX add up to -2 in 32 bits, and 388 - 2 + 4 = 390 would seem to fit, so the sum needs a
// wider type.
TEST(LocateList, AcceptsWhatFitsAndRefusesTheRest) {
  struct Case {
    const char* Name;
    int32_t Part0, Part1, List;
    size_t Size;  // bytes the packet holds
    bool Ok;
  };
  // Iljung: head 388, parts at 376 and 380, list at 384.
  const std::vector<Case> cases = {
      {"exact fit", 5, 7, 6, 406, true},
      {"bytes behind the list", 5, 7, 6, 420, true},
      {"nothing but the head", 0, 0, 0, 388, true},
      {"list one byte too long", 5, 7, 7, 406, false},
      {"negative list", 5, 7, -1, 406, false},
      {"negative part", -5, 7, 6, 406, false},
      {"negative part made up by the other", -4, 8, 6, 406, false},
      {"parts beyond Size", 1000, 0, 0, 406, false},
      {"oversize part that wraps in 32 bits", INT32_MAX, INT32_MAX, 4, 406, false},
      {"oversize list", 0, 0, INT32_MAX, 406, false},
      {"shorter than its head", 0, 0, 0, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The buffer holds at least the full head, even for the case of 300 bytes, because the three
    // lengths are written up to offset 387. LocateList is told c.Size, not the buffer's size.
    TBytes p(std::max<size_t>(c.Size, 388), 0);
    rec::PutI32(p.data(), 376, c.Part0);
    rec::PutI32(p.data(), 380, c.Part1);
    rec::PutI32(p.data(), 384, c.List);
    TListPlace place;
    ASSERT_EQ(LocateList(layouts::Iljung, p.data(), c.Size, place), c.Ok);
    // The place is looked at only after success; for a refused packet the test expects nothing of
    // it.
    if (c.Ok) {
      EXPECT_EQ(place.Start, 388u + static_cast<uint32_t>(c.Part0 + c.Part1));
      EXPECT_EQ(place.Length, static_cast<uint32_t>(c.List));
    }
  }
}

TEST(ReadList, StopsAtTheFirstNulUnlessExact) {
  // The explicit length 7 keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "u1|".
  TBytes p = msgclient::RecipientPacket(MSG_6001, layouts::Msg6001, {"ab"},
                                        std::string("u1|\0u2|", 7));
  TListPlace place;
  ASSERT_TRUE(LocateList(layouts::Msg6001, p.data(), p.size(), place));
  // The head of 40 bytes and the part "ab" put the list at 42.
  EXPECT_EQ(place.Start, 42u);
  EXPECT_EQ(ReadList(p.data(), place), "u1|");
  EXPECT_EQ(ReadList(p.data(), place, true), std::string("u1|\0u2|", 7));
}

// The count is the number of separators, not of names: "user1" alone counts 0. Up to ten
// recipients are listed in full without the last separator; with eleven, the first is named and
// the others become "(+10)".
TEST(RecipientList, CountAndSummary) {
  struct Case {
    std::string List;
    int32_t Count;
    std::string Summary;
  };
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += "user" + std::to_string(i) + "|";
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "user" + std::to_string(i) + "|";
  // Cut as logged values: the first 256 bytes and the length.
  const std::string huge(1000, 'h');
  // The cut works on the text, not on single IDs: in "user1|" plus 1000 bytes the first 6 of the
  // 256 go to "user1|", so 250 are left and the length reads 1006. With more than ten recipients
  // the first ID alone is cut, and "(+11)" follows.
  const std::string cut = huge.substr(0, 256) + "...(1000 bytes)";
  const std::vector<Case> cases = {
      {"user1|user2", 1, ""},
      {"user1||", 2, "user1|"},
      {"user1|", 1, "user1"},
      {"user1", 0, ""},
      {ten, 10, ten.substr(0, ten.size() - 1)},
      {eleven, 11, "user1(+10)"},
      {"user0 \t|" + eleven, 12, "user0(+11)"},  // the first ID trimmed
      {huge + "|", 1, cut},
      {"user1|" + huge + "|", 2, "user1|" + huge.substr(0, 250) + "...(1006 bytes)"},
      {huge + "|" + eleven, 12, cut + "(+11)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List);
    const int32_t count = TMainForm::CountSeparators(c.List, "|");
    EXPECT_EQ(count, c.Count);
    // No summary is asked for when there is no separator, so the empty Summary in the "user1" row
    // is not compared.
    if (count > 0) {
      EXPECT_EQ(RecipientSummary(c.List, count), c.Summary);
    }
  }
  // "user1||" names user1 and then an empty ID.
  int32_t position = 0;
  std::string first, second;
  const std::string list = "user1||";
  TMainForm::NextToken(list, "|", position, static_cast<int32_t>(list.size()), first);
  TMainForm::NextToken(list, "|", position, static_cast<int32_t>(list.size()), second);
  EXPECT_EQ(first, "user1");
  EXPECT_EQ(second, "");
}

}  // namespace
