// A text log file opened for appending.
#include "testprog/TextLogFile.h"

namespace testprog {

// Guards one C file stream with a mutex, so that writes from several threads do not mix. Without
// an open file, writing and flushing do nothing.
TextLogFile::~TextLogFile() {
  std::lock_guard lock(m_Mutex);
  if (m_pFile != nullptr)
    std::fclose(m_pFile);
}

bool TextLogFile::Open(const std::string& path) {
  std::lock_guard lock(m_Mutex);
  // Opening again closes the earlier file first, even if the new one then cannot be opened.
  if (m_pFile != nullptr)
    std::fclose(m_pFile);
  m_szPath = path;
  m_pFile = std::fopen(path.c_str(), "a+");
  return m_pFile != nullptr;
}

bool TextLogFile::IsOpen() const {
  std::lock_guard lock(m_Mutex);
  return m_pFile != nullptr;
}

void TextLogFile::Write(bool flush, std::string_view text) {
  // Text beyond kMaxText bytes is dropped.
  if (text.size() > kMaxText)
    text = text.substr(0, kMaxText);
  std::lock_guard lock(m_Mutex);
  if (m_pFile == nullptr)
    return;
  std::fwrite(text.data(), 1, text.size(), m_pFile);
  if (flush)
    std::fflush(m_pFile);
}

void TextLogFile::Flush() {
  std::lock_guard lock(m_Mutex);
  if (m_pFile != nullptr)
    std::fflush(m_pFile);
}

}  // namespace testprog
