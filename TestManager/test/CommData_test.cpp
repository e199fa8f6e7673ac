// The pipe record's bytes and the trace names of its codes.
#include <gtest/gtest.h>

#include "runwarden/CommData.h"

namespace {

// The record travels as five DWORDs of four bytes each, low byte first, 20 bytes in all:
// 0x11223344 becomes 44 33 22 11, and 0x0200 becomes 00 02 00 00. STOP and CLIENT_PAUSED fill the
// last two words as 3 and 2.
TEST(RunwardenCommData, EncodesFiveLittleEndianWords) {
  CommData record{0x11223344, 0, 0x0200, STOP, CLIENT_PAUSED};
  std::array<BYTE, 20> bytes = runwarden::EncodeCommData(record);
  const BYTE expected[20] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0x00, 0x02,
                             0,    0,    3,    0,    0, 0, 2, 0, 0,    0};
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected));
  CommData back = runwarden::DecodeCommData(bytes.data());
  EXPECT_EQ(back.hndPipe, record.hndPipe);
  EXPECT_EQ(back.UniqueID, record.UniqueID);
  EXPECT_EQ(back.Command, record.Command);
  EXPECT_EQ(back.eState, record.eState);
}

TEST(RunwardenCommData, NamesEveryCodeAndUnknownOnes) {
  struct Case {
    DWORD code;
    const char* command;
    const char* state;
  };
  // One number is looked up in both name tables, and the state table is one entry longer: 5 still
  // names a state but no command.
  const Case cases[] = {
      {0, "PROGIDREQUEST", "not started"},
      {1, "PAUSE", "running"},
      {2, "RESUME", "paused"},
      {3, "STOP", "resumed"},
      {4, "PING", "stopped"},
      {5, "unknown", "ended"},
      {6, "unknown", "unknown"},
      {0xFFFFFFFF, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(runwarden::CommandName(c.code), c.command) << c.code;
    EXPECT_STREQ(runwarden::StateName(c.code), c.state) << c.code;
  }
}

}  // namespace
