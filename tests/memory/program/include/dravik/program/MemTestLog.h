// The text log "MemTest.log" (CViewDlg::LogPrintf): opened for appending when the dialog is
// made and closed with it. The dialog's thread and the workers' starter thread write to it;
// each text reaches the file whole.
#pragma once

#include <string>
#include <string_view>

#include "dravik/MemTestServices.h"
#include "testprog/TextLogFile.h"

namespace dravik::program {

class CMemTestLog final : public dravik::ITextLog {
 public:
  static constexpr std::size_t kMaxText = testprog::TextLogFile::kMaxText;

  bool Open(const std::string& path) { return m_File.Open(path); }
  bool IsOpen() const { return m_File.IsOpen(); }
  const std::string& Path() const { return m_File.Path(); }

  void Write(bool flush, std::string_view text) override { m_File.Write(flush, text); }
  void Flush() { m_File.Flush(); }

 private:
  testprog::TextLogFile m_File;
};

}  // namespace dravik::program
