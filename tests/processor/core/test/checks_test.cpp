// The self-checks: a clean pass finds nothing, and a fault injected into each check in turn (a
// result one more and one less than expected, a wrong input, a result of the other sign) gives
// exactly that check's code and text; a wrong input also fails the checks built on its computed
// result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbrel/FloatChecks.h"

namespace {

using numbrel::CheckFailure;
using numbrel::CheckPass;
using numbrel::FaultKind;

// Runs one CheckPass 1000 times into one list that is not cleared in between, so a false alarm in
// any single run is still there at the end.
TEST(NumbrelChecks, CleanPass_FindsNothing) {
  CheckPass pass;
  std::vector<CheckFailure> failures;
  for (int i = 0; i < 1000; ++i)
    pass.Run(0, failures);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.front().text;
}

// One row of the fault table: what to inject and what the pass must then report. The last two
// fields have defaults, so a plain result fault needs only the number, the code and the text.
struct Expected {
  // Used twice: as the check that gets the fault and as the number its failure must carry.
  int number;
  DWORD code;
  const char* text;  // nullptr: not compared
  // Decides how the check is disturbed; the rows of the first group leave it out and get kResult.
  FaultKind kind = FaultKind::kResult;
  // A nonzero value raises the expected number of failures from one to two, and this check must
  // come second in the list.
  int also = 0;  // the check that uses the wrongly computed result, 0 for none
};

// Each row gets its own CheckPass with one fault injected, and the failures of a single run are
// compared with the row. Before that the rows are counted by fault kind, so a new check needs a
// row in the result, operand and below groups or the test fails. Sign flips have rows for only
// some checks and are not counted.
TEST(NumbrelChecks, InjectedFault_GivesExactlyThatChecksCodeAndText) {
  // The texts are compared byte for byte, including their spaces and the single byte 0xED that
  // some of them hold. A result fault adds one, so pow gives 9 instead of 8 and _copysign
  // -5677.1234 instead of -5678.1234; kBelow takes one away. An operand fault shows up through the
  // function: sqrt reports 10.049876, the root of 101 instead of 100. Some kBelow rows print
  // -0.000000, because a computed value a hair under 1 leaves a tiny negative number once 1 is
  // subtracted.
  const Expected table[] = {
      {1, 0x902,
       "Multiplication and Division on Proc. 3 failed -- Result: 12346.678900 <-> 12345.678900 "},
      {2, 0x902,
       "Addition and Subtraction on Proc. 3 failed -- Result: 12346.678900 <-> 12345.678900 "},
      {3, 0x903,
       "log(10.000000) and log(exp(10.000000)) on Proc. 3 failed !! - Result: 11.000000 <-> "
       "10.000000 "},
      {4, 0x904,
       "Get absolute value of complex( 3,4 ) on Proc. 3 failed !! - Result: 6.000000 <-> "
       "5.000000 "},
      {5, 0x902, " __max(12345.678900,6789.123450) on Proc. 3 failed !! "},
      {6, 0x902, " __min(12345.678900,6789.123450) on Proc. 3 failed !! "},
      {7, 0x902, " pow(2.000000,3.000000) on Proc. 3 failed !! - Result: 9.000000 <-> 8.000000 "},
      {8, 0x902, "sqrt(100.000000) on Proc. 3 failed !! - Result: 11.000000 <-> 10.000000 "},
      {9, 0x902,
       " _scalb(10.000000,4.000000)=[10.000000*(2^4.000000)] on Proc. 3 failed !! - Result: "
       "161.000000 <-> 160.000000 "},
      {10, 0x902,
       " fmod(-10.000000,3.000000) on Proc. 3 failed !! - Result: 0.000000 <-> -1.000000 "},
      {11, 0x902, " floor(2.800000) on Proc. 3 failed !! - Result: 3.000000 <-> 2.000000 "},
      {12, 0x902, " floor(2.800000) on Proc. 3 failed !! - Result: -2.000000 <-> -3.000000 "},
      {13, 0x902, " ceil(2.800000) on Proc. 3 failed !! - Result: 4.000000 <-> 3.000000 "},
      {14, 0x902, " ceil(2.800000) on Proc. 3 failed !! - Result: -1.000000 <-> -2.000000 "},
      {15, 0x902, " frexp(16.400000,&n) on Proc. 3 failed !! - Result: 1.512500 <-> 0.512500 "},
      {16, 0x902, " frexp(16.400000,&n) on Proc. 3 failed !! - Result: 6 <-> 5 "},
      {17, 0x905, " sin(pi/2) on Proc. 3 failed !! - Result: 2.000000 <-> 1.000000 "},
      {18, 0x905, " asin(1.000000) on Proc. 3 failed !! - Result: 2.570796 <-> 1.570796 "},
      {19, 0x905, " cos(pi) on Proc. 3 failed !! - Result: 0.000000 <-> -1.000000 "},
      {20, 0x905, " acos(-1.000000) on Proc. 3 failed !! - Result: 4.141593 <-> 3.141593 "},
      {21, 0x905,
       " tan(pi/4) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 2.000000 <-> 1.000000 "},
      {22, 0x905, " atan(1.000000) on Proc. 3 failed !! - Result: 1.785398 <-> 0.785398 "},
      {23, 0x905,
       " tanh(1000.000000) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 2.000000 <-> 1.000000 "},
      {24, 0x905,
       " sinh(0.881374) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 2.000000 <-> 1.000000 "},
      {25, 0x905,
       " cosh(0.000000) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 2.000000 <-> 1.000000 "},
      {26, 0x906,
       " _lrotl(0xFAC35791,8) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 0xC35791FB <-> 0xC35791FA "},
      {27, 0x906,
       " _lrotr(0xFAC35791,4) on Proc. 3 failed !! - Result: 0x1FAC357A <-> 0x1FAC3579 "},
      {28, 0x906,
       " _chgsign( -1234.5678 ) on Proc. 3 failed !! - Result: 1235.5678 <-> 1234.5678 "},
      {29, 0x906,
       " _copysign( 5678.1234,-1234.5678 ) on Proc. 3 failed !! - Result: -5677.1234 <-> "
       "-5678.1234 "},
      // A wrong input: a check that compared a constant or an operand would pass these.
      {1, 0x902, nullptr, FaultKind::kOperand, 2},
      {2, 0x902, nullptr, FaultKind::kOperand},
      {3, 0x903, nullptr, FaultKind::kOperand},
      {4, 0x904, nullptr, FaultKind::kOperand},
      {5, 0x902, nullptr, FaultKind::kOperand},
      {6, 0x902, nullptr, FaultKind::kOperand},
      {7, 0x902, nullptr, FaultKind::kOperand},
      {8, 0x902, "sqrt(100.000000) on Proc. 3 failed !! - Result: 10.049876 <-> 10.000000 ",
       FaultKind::kOperand},
      {9, 0x902, nullptr, FaultKind::kOperand},
      {10, 0x902, nullptr, FaultKind::kOperand},
      {11, 0x902, nullptr, FaultKind::kOperand},
      {12, 0x902, nullptr, FaultKind::kOperand},
      {13, 0x902, nullptr, FaultKind::kOperand},
      {14, 0x902, nullptr, FaultKind::kOperand},
      {15, 0x902, nullptr, FaultKind::kOperand},
      {16, 0x902, " frexp(16.400000,&n) on Proc. 3 failed !! - Result: 6 <-> 5 ",
       FaultKind::kOperand},
      {17, 0x905, nullptr, FaultKind::kOperand, 18},
      {18, 0x905, nullptr, FaultKind::kOperand},
      {19, 0x905, nullptr, FaultKind::kOperand, 20},
      {20, 0x905, nullptr, FaultKind::kOperand},
      {21, 0x905, nullptr, FaultKind::kOperand, 22},
      {22, 0x905, nullptr, FaultKind::kOperand},
      {23, 0x905, nullptr, FaultKind::kOperand},
      {24, 0x905, nullptr, FaultKind::kOperand},
      {25, 0x905, nullptr, FaultKind::kOperand},
      {26, 0x906, nullptr, FaultKind::kOperand},
      {27, 0x906, nullptr, FaultKind::kOperand},
      {28, 0x906, nullptr, FaultKind::kOperand},
      {29, 0x906, nullptr, FaultKind::kOperand},
      // The other sign, for the checks whose expected value is negative or that make a sign.
      {10, 0x902,
       " fmod(-10.000000,3.000000) on Proc. 3 failed !! - Result: 1.000000 <-> -1.000000 ",
       FaultKind::kSignFlip},
      {12, 0x902, " floor(2.800000) on Proc. 3 failed !! - Result: 3.000000 <-> -3.000000 ",
       FaultKind::kSignFlip},
      {14, 0x902, " ceil(2.800000) on Proc. 3 failed !! - Result: 2.000000 <-> -2.000000 ",
       FaultKind::kSignFlip},
      {19, 0x905, " cos(pi) on Proc. 3 failed !! - Result: 1.000000 <-> -1.000000 ",
       FaultKind::kSignFlip},
      {23, 0x905,
       " tanh(1000.000000) on Proc. 3 fa"
       "\xED"
       "led !! - Result: -1.000000 <-> 1.000000 ",
       FaultKind::kSignFlip},
      {28, 0x906,
       " _chgsign( -1234.5678 ) on Proc. 3 failed !! - Result: -1234.5678 <-> 1234.5678 ",
       FaultKind::kSignFlip},
      {29, 0x906,
       " _copysign( 5678.1234,-1234.5678 ) on Proc. 3 failed !! - Result: 5678.1234 <-> "
       "-5678.1234 ",
       FaultKind::kSignFlip},
      // One less than expected: every check compares both ways, so a check bounded on one
      // side only would pass these (the result rows above are all one more).
      {1, 0x902,
       "Multiplication and Division on Proc. 3 failed -- Result: 12344.678900 <-> 12345.678900 ",
       FaultKind::kBelow},
      {2, 0x902,
       "Addition and Subtraction on Proc. 3 failed -- Result: 12344.678900 <-> 12345.678900 ",
       FaultKind::kBelow},
      {3, 0x903,
       "log(10.000000) and log(exp(10.000000)) on Proc. 3 failed !! - Result: 9.000000 <-> "
       "10.000000 ",
       FaultKind::kBelow},
      {4, 0x904,
       "Get absolute value of complex( 3,4 ) on Proc. 3 failed !! - Result: 4.000000 <-> "
       "5.000000 ",
       FaultKind::kBelow},
      {5, 0x902, " __max(12345.678900,6789.123450) on Proc. 3 failed !! ", FaultKind::kBelow},
      {6, 0x902, " __min(12345.678900,6789.123450) on Proc. 3 failed !! ", FaultKind::kBelow},
      {7, 0x902, " pow(2.000000,3.000000) on Proc. 3 failed !! - Result: 7.000000 <-> 8.000000 ",
       FaultKind::kBelow},
      {8, 0x902, "sqrt(100.000000) on Proc. 3 failed !! - Result: 9.000000 <-> 10.000000 ",
       FaultKind::kBelow},
      {9, 0x902,
       " _scalb(10.000000,4.000000)=[10.000000*(2^4.000000)] on Proc. 3 failed !! - Result: "
       "159.000000 <-> 160.000000 ",
       FaultKind::kBelow},
      {10, 0x902,
       " fmod(-10.000000,3.000000) on Proc. 3 failed !! - Result: -2.000000 <-> -1.000000 ",
       FaultKind::kBelow},
      {11, 0x902, " floor(2.800000) on Proc. 3 failed !! - Result: 1.000000 <-> 2.000000 ",
       FaultKind::kBelow},
      {12, 0x902, " floor(2.800000) on Proc. 3 failed !! - Result: -4.000000 <-> -3.000000 ",
       FaultKind::kBelow},
      {13, 0x902, " ceil(2.800000) on Proc. 3 failed !! - Result: 2.000000 <-> 3.000000 ",
       FaultKind::kBelow},
      {14, 0x902, " ceil(2.800000) on Proc. 3 failed !! - Result: -3.000000 <-> -2.000000 ",
       FaultKind::kBelow},
      {15, 0x902, " frexp(16.400000,&n) on Proc. 3 failed !! - Result: -0.487500 <-> 0.512500 ",
       FaultKind::kBelow},
      {16, 0x902, " frexp(16.400000,&n) on Proc. 3 failed !! - Result: 4 <-> 5 ",
       FaultKind::kBelow},
      {17, 0x905, " sin(pi/2) on Proc. 3 failed !! - Result: 0.000000 <-> 1.000000 ",
       FaultKind::kBelow},
      {18, 0x905, " asin(1.000000) on Proc. 3 failed !! - Result: 0.570796 <-> 1.570796 ",
       FaultKind::kBelow},
      {19, 0x905, " cos(pi) on Proc. 3 failed !! - Result: -2.000000 <-> -1.000000 ",
       FaultKind::kBelow},
      {20, 0x905, " acos(-1.000000) on Proc. 3 failed !! - Result: 2.141593 <-> 3.141593 ",
       FaultKind::kBelow},
      {21, 0x905,
       " tan(pi/4) on Proc. 3 fa"
       "\xED"
       "led !! - Result: -0.000000 <-> 1.000000 ",
       FaultKind::kBelow},
      {22, 0x905, " atan(1.000000) on Proc. 3 failed !! - Result: -0.214602 <-> 0.785398 ",
       FaultKind::kBelow},
      {23, 0x905,
       " tanh(1000.000000) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 0.000000 <-> 1.000000 ",
       FaultKind::kBelow},
      {24, 0x905,
       " sinh(0.881374) on Proc. 3 fa"
       "\xED"
       "led !! - Result: -0.000000 <-> 1.000000 ",
       FaultKind::kBelow},
      {25, 0x905,
       " cosh(0.000000) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 0.000000 <-> 1.000000 ",
       FaultKind::kBelow},
      {26, 0x906,
       " _lrotl(0xFAC35791,8) on Proc. 3 fa"
       "\xED"
       "led !! - Result: 0xC35791F9 <-> 0xC35791FA ",
       FaultKind::kBelow},
      {27, 0x906,
       " _lrotr(0xFAC35791,4) on Proc. 3 failed !! - Result: 0x1FAC3578 <-> 0x1FAC3579 ",
       FaultKind::kBelow},
      {28, 0x906, " _chgsign( -1234.5678 ) on Proc. 3 failed !! - Result: 1233.5678 <-> 1234.5678 ",
       FaultKind::kBelow},
      {29, 0x906,
       " _copysign( 5678.1234,-1234.5678 ) on Proc. 3 failed !! - Result: -5679.1234 <-> "
       "-5678.1234 ",
       FaultKind::kBelow},
  };
  // Indexed by the numeric value of FaultKind, so those values must stay within 0 to 3; a fifth
  // kind needs a larger array.
  std::size_t per_kind[4] = {};
  for (const Expected& expected : table)
    ++per_kind[static_cast<int>(expected.kind)];
  // Ties the table to kCheckCount, so a check added without its row here is noticed even though
  // the rows that do exist would all pass.
  EXPECT_EQ(per_kind[static_cast<int>(FaultKind::kResult)],
            static_cast<std::size_t>(numbrel::kCheckCount));
  EXPECT_EQ(per_kind[static_cast<int>(FaultKind::kOperand)],
            static_cast<std::size_t>(numbrel::kCheckCount));
  EXPECT_EQ(per_kind[static_cast<int>(FaultKind::kBelow)],
            static_cast<std::size_t>(numbrel::kCheckCount));
  for (const Expected& expected : table) {
    // Names the row in every failure message below; without it a failed comparison inside the loop
    // would not tell which of the many rows it came from.
    SCOPED_TRACE(testing::Message()
                 << expected.number << " kind " << static_cast<int>(expected.kind));
    // A new object for each row keeps the fault of one row from reaching the next.
    CheckPass pass;
    // The fault has to be in place before Run(), which does the checks and fills the list.
    pass.InjectFault(expected.number, expected.kind);
    std::vector<CheckFailure> failures;
    // The 3 is the processor number that the expected texts show as "Proc. 3".
    pass.Run(3, failures);
    // Two failures are expected where a later check builds on the wrong result: a wrong input to
    // check 1 also fails check 2, and likewise 17 with 18, 19 with 20 and 21 with 22.
    const std::size_t count = expected.also != 0 ? 2u : 1u;
    EXPECT_EQ(failures.size(), count);
    // With a wrong count the indexed reads below could go past the end of the list, so the row is
    // left here. The EXPECT above has already recorded the failure, and the remaining rows still
    // run.
    if (failures.size() != count)
      continue;
    // The check with the fault must come first, since the dependent check has the higher number
    // and its failure is expected at index 1.
    EXPECT_EQ(failures[0].number, expected.number);
    EXPECT_EQ(failures[0].code, expected.code);
    // Most operand rows give no text, as the wrong value depends on the function under test; for
    // them the number and the code are enough.
    if (expected.text != nullptr) {
      EXPECT_EQ(failures[0].text, expected.text);
    }
    // For the dependent check only the number is compared, not its code or text.
    if (expected.also != 0) {
      EXPECT_EQ(failures[1].number, expected.also);
    }
  }
}

// Covers the conversion of error texts for WMI, which has to turn the one accented byte into valid
// UTF-8 and leave plain ASCII as it is.
TEST(NumbrelChecks, WmiText_TheAccentedByteBecomesUtf8) {
  // 0xED is U+00ED in Latin-1. Its upper two bits go into the lead byte 0xC3 and its lower six
  // into 0xAD, so the text grows by one byte. The escapes may stand directly before "led" because
  // l is not a hexadecimal digit and ends them.
  EXPECT_EQ(numbrel::ErrorTextForWmi(" fa\xEDled !! "), " fa\xC3\xADled !! ");
  EXPECT_EQ(numbrel::ErrorTextForWmi("failed"), "failed");
}

}  // namespace
