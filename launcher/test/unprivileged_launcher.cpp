// The launch steps of Hopvex under an account without root: gives up root (to the account
// "nobody") when it has it, then launches its arguments in console session 3 and exits with the
// launcher's exit code; 90 when root could not be given up.
#include <grp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/Hopvex.h"
#include "platform/cmdline.h"
#include "platform/text.h"

namespace {

constexpr uid_t kNobody = 65534;

class SessionThree : public hopvex::SessionSource {
 public:
  std::optional<hopvex::ConsoleSession> ActiveConsoleSession() override {
    return hopvex::ConsoleSession{3, {"DISPLAY=:3"}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
    return 90;
  if (::geteuid() == 0)
    return 90;
  std::vector<std::string> target(argv + 1, argv + argc);
  SessionThree sessions;
  return hopvex::RunLauncher(platform::Utf8ToWide(platform::JoinCommandLine(target)), sessions)
      .exit_code;
}
