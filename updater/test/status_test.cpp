// The download status: speed before a whole second has passed, progress without an announced
// length or past it, and positions beyond 4 GiB.
#include "updater/CCKwo_UpdateStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(NovrelUpdateStatus, SpeedAndProgress) {
  const struct {
    std::uint64_t position;
    std::int64_t seconds;
    double speed;
  } speeds[] = {{5000, 0, 0}, {1023, 2, 0}, {4096, 2, 2}, {10ull << 30, 1024, 10240}};
  for (const auto& c : speeds)
    EXPECT_DOUBLE_EQ(novrel::DownloadSpeed(c.position, c.seconds), c.speed) << c.position;
  EXPECT_EQ(novrel::DownloadProgress(500, 0), 0);
  EXPECT_EQ(novrel::DownloadProgress(50, 200), 25);
  EXPECT_EQ(novrel::DownloadProgress(300, 200), 150);
  EXPECT_EQ(novrel::DownloadProgress(3ull << 31, 6ull << 31), 50);

  novrel::CCKwo_UpdateStatus status;
  status.SetPosition(5ull << 30);
  status.SetCurrentAction(2);
  EXPECT_EQ(status.Get().position, 5ull << 30);
  EXPECT_EQ(status.Get().current_action, 2);
}

}  // namespace
