// The floating-point and integer self-checks of the processor stress test: one pass runs the 29
// checks in their order, each computing its result at run time from volatile operands and
// comparing it with the known value. A failed check gives its tool error code and its text, the
// text as the error log keeps it (8-bit, with the byte 0xED in five of them).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace numbrel {

inline constexpr int kCheckCount = 29;

// Tool error codes of the checks.
inline constexpr DWORD kErrorArithmetic = 0x902;
inline constexpr DWORD kErrorLogarithm = 0x903;
inline constexpr DWORD kErrorComplex = 0x904;
inline constexpr DWORD kErrorTrigonometry = 0x905;
inline constexpr DWORD kErrorBits = 0x906;

struct CheckFailure {
  int number = 0;  // 1 to 29
  DWORD code = 0;
  std::string text;  // 8-bit, as "Error.log" keeps it
};

// Where an injected fault goes.
enum class FaultKind {
  kResult,    // the compared result is one more than it should be
  kOperand,   // one input of the computation is wrong, so a check that no longer computes fails
  kSignFlip,  // the compared result has the other sign (the top bit for the rotations)
  kBelow,     // the compared result is one less than it should be
};

class CheckPass {
 public:
  // Makes check `number` (1 to 29) wrong in every pass, so that its failure can be seen; 0 makes
  // every check right again. A wrong input of a check also reaches the checks that use its
  // computed result (no. 2 uses the X of no. 1, nos. 18, 20 and 22 the S, C and T before them).
  void InjectFault(int number, FaultKind kind = FaultKind::kResult) {
    m_nFault.store(number * 4 + static_cast<int>(kind));
  }

  // Runs every check once; the failures are appended to `failures` in check order.
  void Run(int processor, std::vector<CheckFailure>& failures) const;

 private:
  std::atomic<int> m_nFault{0};
};

// The 8-bit text with the byte 0xED as U+00ED in UTF-8, for the WMI records.
std::string ErrorTextForWmi(std::string_view text);

}  // namespace numbrel
