// The text log "MemTest.log" (CViewDlg::LogPrintf): opened for appending when the dialog is
// made and closed with it. The dialog's thread and the workers' starter thread write to it;
// each text reaches the file whole.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "dravik/MemTestServices.h"

namespace dravik::program {

class CMemTestLog final : public dravik::ITextLog {
 public:
  // Longest text of one write, in bytes.
  static constexpr std::size_t kMaxText = 4095;

  CMemTestLog() = default;
  ~CMemTestLog() override;
  CMemTestLog(const CMemTestLog&) = delete;
  CMemTestLog& operator=(const CMemTestLog&) = delete;

  // Opens `path` in mode "a+"; false when it cannot be opened (the log then loses its lines).
  bool Open(const std::string& path);
  bool IsOpen() const;
  const std::string& Path() const { return m_szPath; }

  void Write(bool flush, std::string_view text) override;
  void Flush();

 private:
  mutable std::mutex m_Mutex;
  std::FILE* m_pFile = nullptr;
  std::string m_szPath;
};

}  // namespace dravik::program
