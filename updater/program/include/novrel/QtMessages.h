// Message boxes on a display; where there is none, the text goes to the trace and the standard
// error output and questions are answered with Cancel.
#pragma once

#include "updater/Program.h"

namespace novrel {

class QtMessages : public MessagePresenter {
 public:
  void Inform(const std::string& text, const std::string& caption) override;
  bool AskRetry(const std::string& text, const std::string& caption) override;
};

}  // namespace novrel
