// The status of one update file's download: written by the download as blocks arrive, read by
// the download dialog from its own thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace novrel {

struct UpdateStatusSnapshot {
  std::string file_name;
  int current_action = 0;  // 0 read, 1 started, 2 data arriving, 3 finished, 4 installing
  int download_progress = 0;
  std::string file_size;
  std::uint64_t position = 0;
  double down_speed = 0;
};

class CCKwo_UpdateStatus {
 public:
  void SetFileName(const std::string& name);
  void SetCurrentAction(int action);
  void SetDownloadProgress(int percent);
  void SetFileSize(const std::string& size);
  void SetPosition(std::uint64_t position);
  void SetDownSpeed(double kilobytes_per_second);
  UpdateStatusSnapshot Get() const;

 private:
  mutable std::mutex m_lock;
  UpdateStatusSnapshot m_status;
};

// The speed of a download: whole kilobytes received over whole seconds elapsed; 0 while no
// whole second has passed.
double DownloadSpeed(std::uint64_t position, std::int64_t elapsed_seconds);
// Whole percent of `announced`; 0 when nothing was announced.
int DownloadProgress(std::uint64_t position, std::uint64_t announced);

}  // namespace novrel
