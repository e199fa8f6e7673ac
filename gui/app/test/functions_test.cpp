// The shared functions: CIM datetimes, tool icons, device error texts, texts, registry keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "ostrel/SharedFunctions.h"
#include "ostrel_test_support.h"
#include "platform/registry.h"

namespace ostrel::testing {
namespace {

// Checks the shared helpers one by one with good and bad input. Each reports failure in its own
// way, and callers have to test for the right one: time 0, icon -1, text id 0, an empty text, or a
// key handle of -1.
class FunctionsTest : public OstrelTest {};

TEST_F(FunctionsTest, CimDateTimeToTime) {
  std::tm expected{};
  // std::tm counts years from 1900 and months from 0, so 110 and 10 mean November 2010.
  expected.tm_year = 110;
  expected.tm_mon = 10;
  expected.tm_mday = 23;
  expected.tm_hour = 14;
  expected.tm_min = 5;
  expected.tm_sec = 30;
  // Leaves it to mktime to decide whether daylight saving time applies.
  expected.tm_isdst = -1;
  const std::time_t local = std::mktime(&expected);
  EXPECT_EQ(CimDateTimeToTime("20101123140530.000000+060"), local);
  // The fraction and the UTC offset do not change the result: +060 and -300 both give the same
  // local time.
  EXPECT_EQ(CimDateTimeToTime("20101123140530.123456-300"), local);
  EXPECT_EQ(CimDateTimeToTime("00000000000000.000000+000"), 0);
  // The offset must still be present, and month 13 or hour 24 is rejected as well.
  EXPECT_EQ(CimDateTimeToTime("20101123140530.000000"), 0);
  EXPECT_EQ(CimDateTimeToTime("20101323140530.000000+060"), 0);
  EXPECT_EQ(CimDateTimeToTime("20101123240530.000000+060"), 0);
}

TEST_F(FunctionsTest, IconsAndDeviceTexts) {
  EXPECT_EQ(GetToolIconId("DRAVIK.EXE"), 507);
  EXPECT_EQ(GetToolIconId("wembchk.exe"), 515);
  EXPECT_EQ(GetToolIconId("Lumbro.exe"), 502);
  EXPECT_EQ(GetToolIconId("notepad.exe"), -1);
  EXPECT_EQ(GetDeviceErrorTextId(3840), 0);
  EXPECT_EQ(GetDeviceErrorTextId(3891), 0);
  EXPECT_EQ(GetDeviceErrorTextId(3862), 50002);
  EXPECT_EQ(GetDeviceErrorTextId(3845), 50000);
  EXPECT_EQ(LoadText(50002), "This device is disabled.");
  EXPECT_EQ(LoadText(60231), "Getting started");
  EXPECT_EQ(LoadText(1), "");
}

TEST_F(FunctionsTest, OpenRegistryKeyForRead) {
  platform::registry::Key root;
  platform::registry::Key created;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
            ERROR_SUCCESS);
  ASSERT_EQ(root.Create("SOFTWARE\\Norvane\\Ostrel", KEY_ALL_ACCESS, created), ERROR_SUCCESS);
  HKEY key = OpenRegistryKeyForRead("SOFTWARE\\Norvane\\Ostrel");
  // Failure is -1 rather than null, so a null check would miss it.
  ASSERT_NE(reinterpret_cast<std::intptr_t>(key), -1);
  RegCloseKey(key);
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(OpenRegistryKeyForRead("SOFTWARE\\Missing")), -1);
}

}  // namespace
}  // namespace ostrel::testing
