// The writes a program keeps for want of room: made in the order they were kept once there is
// room, none past the first that still finds none, and a write that fails otherwise given up.
#include "toolclient/RecordBacklog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/wmi/status.h"

namespace {

using toolclient::RecordBacklog;

TEST(RecordBacklog, KeptWritesAreMadeInOrderOnceThereIsRoom) {
  RecordBacklog backlog;
  bool room = false;
  std::vector<std::string> written;
  auto write = [&](const std::string& name, HRESULT other = S_OK) {
    return [&, name, other]() -> HRESULT {
      if (!room)
        return WBEM_E_OUT_OF_DISK_SPACE;
      if (FAILED(other))
        return other;
      written.push_back(name);
      return S_OK;
    };
  };
  backlog.Keep(write("result"));
  backlog.Keep(write("broken", WBEM_E_INVALID_PARAMETER));
  // A write that now has what it needed keeps the next one (a finding that got its id).
  backlog.Keep([&]() -> HRESULT {
    if (!room)
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    backlog.Keep(write("finding"));
    return S_OK;
  });
  backlog.Keep(write("link"));

  EXPECT_EQ(backlog.WriteKept(), 4u);
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(backlog.WriteKeptWithin(0));

  room = true;
  // The first pass makes the kept writes; the one kept by a write waits for the next.
  EXPECT_EQ(backlog.WriteKept(), 1u);
  EXPECT_EQ(written, (std::vector<std::string>{"result", "link"}));
  EXPECT_TRUE(backlog.WriteKeptWithin(1000));
  EXPECT_EQ(written, (std::vector<std::string>{"result", "link", "finding"}));
  EXPECT_EQ(backlog.Size(), 0u);
}

TEST(RecordBacklog, WritesPastTheFirstWithoutRoomWait) {
  RecordBacklog backlog;
  int tries_of_second = 0;
  backlog.Keep([] { return WBEM_E_OUT_OF_DISK_SPACE; });
  backlog.Keep([&] {
    ++tries_of_second;
    return S_OK;
  });
  EXPECT_EQ(backlog.WriteKept(), 2u);
  EXPECT_EQ(tries_of_second, 0) << "a later record was written before an earlier one";
}

}  // namespace
