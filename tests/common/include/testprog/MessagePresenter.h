// Message boxes of the program and of the framework it links. A message box is shown only when
// someone can answer it: not when the test handler started the program (an unattended run)
// and not on the offscreen platform (no display). Otherwise the message goes to the trace and
// the standard error output instead.
#pragma once

#include <functional>
#include <string>

namespace testprog {

class MessagePresenter {
 public:
  // Replaces the message box, for tests: gets every message that would be shown.
  using Sink = std::function<void(const std::string& caption, const std::string& text)>;

  explicit MessagePresenter(Sink sink = nullptr) : m_Sink(std::move(sink)) {}

  void SetUnattended(bool unattended) { m_bUnattended = unattended; }
  bool Unattended() const { return m_bUnattended; }

  // An information box; `system_modal` keeps it above every other window.
  void Information(const std::string& caption, const std::string& text, bool system_modal);

  // Sends the framework's message boxes (ToolProgram::ShowMessage) here while this object
  // lives.
  void InstallForFramework();
  void RemoveFromFramework();

 private:
  static void FromFramework(const char* caption, const char* text);
  bool CanShow() const;

  Sink m_Sink;
  bool m_bUnattended = false;
};

}  // namespace testprog
