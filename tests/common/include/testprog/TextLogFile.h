// A program's text log (such as the memory test's "MemTest.log"): a file opened for appending,
// written by several threads, each text reaching the file whole.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace testprog {

class TextLogFile {
 public:
  // Longest text of one write, in bytes.
  static constexpr std::size_t kMaxText = 4095;

  TextLogFile() = default;
  ~TextLogFile();
  TextLogFile(const TextLogFile&) = delete;
  TextLogFile& operator=(const TextLogFile&) = delete;

  // Opens `path` in mode "a+"; false when it cannot be opened (the log then loses its lines).
  bool Open(const std::string& path);
  bool IsOpen() const;
  const std::string& Path() const { return m_szPath; }

  // Appends `text`, cut to kMaxText bytes; `flush` pushes it to the file at once.
  void Write(bool flush, std::string_view text);
  void Flush();

 private:
  mutable std::mutex m_Mutex;
  std::FILE* m_pFile = nullptr;
  std::string m_szPath;
};

}  // namespace testprog
