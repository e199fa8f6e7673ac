// The table of up to ten optical drives the dialog shows and tests: enumeration, the start and
// stop of all drives, the texts of the dialog's drive list and the HTML report "Rotavo.htm".
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/optical.h"
#include "rotavo/CDriveTest.h"

namespace rotavo {

inline constexpr int kSlotCount = 10;

class CDriveList {
 public:
  explicit CDriveList(const RotavoContext& context) : m_Context(context) {}
  // Ends every worker.
  ~CDriveList();

  // Rebuilds the table from the drives of the machine (or the image drives); false when a
  // worker runs or no drive could be opened.
  bool Enumerate(const std::vector<platform::optical::DriveEntry>& drives);
  bool StartAll(const std::string& excludeLetters, const StartParameters& parameters);
  void RequestStop();
  void ResetMarks();
  bool CellText(int row, int column, std::string* text);
  bool NextErrorText(std::string* text);
  bool AnyRunning() const;
  bool AnyAudioDisc();
  // The start check of every drive that did not start and holds an audio disc, as a start
  // without retry makes it: each is refused and reported.
  void RefuseAudioDiscs(const std::string& excludeLetters, const StartParameters& parameters);
  // false, with the file error's message in *error, when the file cannot be written.
  bool WriteReport(const std::string& path, const std::string& title, std::string* error);

  DWORD DriveCount() const { return m_dwDriveCount; }
  CDriveTest& Slot(int index) { return m_Slots[static_cast<std::size_t>(index)]; }
  const std::string& Letters() const { return m_strLetters; }

 private:
  // The slots a start looks at: a drive letter not excluded, no worker running.
  template <class F>
  void ForEachStartable(const std::string& excludeLetters, F each);

  RotavoContext m_Context;
  std::atomic<int> m_bBusy{0};
  std::optional<Selection> m_SelectionInUse;
  std::array<CDriveTest, kSlotCount> m_Slots;
  std::string m_strLetters = std::string(kSlotCount, ' ');
  DWORD m_dwDriveCount = 0;
  std::atomic<std::uint64_t> m_qwVolume{0};
};

}  // namespace rotavo
