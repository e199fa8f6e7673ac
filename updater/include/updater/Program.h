// What the whole updater shares: its folder (where "Novrel.xml" lies, and beside which the
// platform's programs are found), the private download folder, and how messages reach the user.
#pragma once

#include <memory>
#include <string>

namespace novrel {

class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  // An information box with an OK button.
  virtual void Inform(const std::string& text, const std::string& caption);
  // Retry (true) or Cancel (false). Where nobody can answer, the answer is Cancel: nothing is
  // ended without a user's consent.
  virtual bool AskRetry(const std::string& text, const std::string& caption);
};

struct ProgramState {
  std::string folder;  // the updater's own folder, without a trailing separator
  std::shared_ptr<MessagePresenter> messages = std::make_shared<MessagePresenter>();
  std::string refusal;  // why the run's action was refused: its first cause
};

ProgramState& Program();

// Notes why the action is refused, unless a cause came first; the program says it once at its
// end, so that one refusal can be told from another.
void NoteRefusal(const std::string& cause);

// A platform program (reg, regsvr): in the installation's platform folder beside the updater's
// folder, else beside the updater; empty when neither holds it.
std::string PlatformProgram(const std::string& name);

}  // namespace novrel
