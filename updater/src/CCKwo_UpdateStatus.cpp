/*
 * Holds the progress of an update behind one mutex, so that one thread can report while another
 * reads. Each setter traces its value before taking the lock and then changes a single field; Get
 * copies all fields at once. Two setter calls are two separate steps, so a snapshot taken between
 * them shows one new value and one old. The free functions work out speed and percentage without
 * touching the shared state.
 */
#include "updater/CCKwo_UpdateStatus.h"

#include "trace/CCVeskTrace.h"

namespace novrel {

void CCKwo_UpdateStatus::SetFileName(const std::string& name) {
  gg_trace.Trace(5, "CCKwo_UpdateStatus::SetFileName", "Internal", "", "%s", name.c_str());
  std::lock_guard<std::mutex> hold(m_lock);
  m_status.file_name = name;
}

void CCKwo_UpdateStatus::SetCurrentAction(int action) {
  gg_trace.Trace(5, "CCKwo_UpdateStatus::SetCurrentAction", "Internal", "", "%d", action);
  std::lock_guard<std::mutex> hold(m_lock);
  m_status.current_action = action;
}

void CCKwo_UpdateStatus::SetDownloadProgress(int percent) {
  gg_trace.Trace(5, "CCKwo_UpdateStatus::SetDownloadProgress", "Internal", "", "%d", percent);
  std::lock_guard<std::mutex> hold(m_lock);
  m_status.download_progress = percent;
}

void CCKwo_UpdateStatus::SetFileSize(const std::string& size) {
  gg_trace.Trace(5, "CCKwo_UpdateStatus::SetFileSize", "Internal", "", "%s", size.c_str());
  std::lock_guard<std::mutex> hold(m_lock);
  m_status.file_size = size;
}

void CCKwo_UpdateStatus::SetPosition(std::uint64_t position) {
  gg_trace.Trace(5, "CCKwo_UpdateStatus::SetPosition", "Internal", "", "%llu",
                 static_cast<unsigned long long>(position));
  std::lock_guard<std::mutex> hold(m_lock);
  m_status.position = position;
}

void CCKwo_UpdateStatus::SetDownSpeed(double kilobytes_per_second) {
  gg_trace.Trace(5, "CCKwo_UpdateStatus::SetDownSpeed", "Internal", "", "%f", kilobytes_per_second);
  std::lock_guard<std::mutex> hold(m_lock);
  m_status.down_speed = kilobytes_per_second;
}

// The copy is made while the lock is still held, so no field can change halfway through it.
UpdateStatusSnapshot CCKwo_UpdateStatus::Get() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_status;
}

// Gives kilobytes per second. The division by 1024 is a whole-number one: 1536 bytes in 1 second
// give 1, not 1.5.
double DownloadSpeed(std::uint64_t position, std::int64_t elapsed_seconds) {
  if (elapsed_seconds <= 0)
    return 0;
  return static_cast<double>(position / 1024) / static_cast<double>(elapsed_seconds);
}

// The percentage is cut, not rounded: 2 of 3 bytes give 200 / 3 = 66. An announced size of 0 gives
// 0 instead of dividing by it.
int DownloadProgress(std::uint64_t position, std::uint64_t announced) {
  if (announced == 0)
    return 0;
  return static_cast<int>(position * 100 / announced);
}

}  // namespace novrel
