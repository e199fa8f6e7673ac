// The self-checks. Operands are read through volatile objects so that nothing is folded at build
// time; the file is built without fast-math (IEEE rules keep the expected values exact).
#include "numbrel/FloatChecks.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>

#include "numbrel/Text.h"

namespace numbrel {

namespace {

constexpr double kA = 12345.6789;
constexpr double kB = 6789.12345;
constexpr double kHalfPi = 1.57079632675;
constexpr double kPi = 3.1415926535;
constexpr double kQuarterPi = 0.785398163375;
// An absolute bound, not a relative one. It has to cover the shortened constants above: kPi lies
// about 9.0e-11 below pi, which just fits, so cutting a digit from kPi or tightening the bound
// would make check 20 fail.
constexpr double kTolerance = 1e-10;

// Runs the checks of one pass; `fault` names the check made wrong and where.
class Pass {
 public:
  // Unpacks what InjectFault stored as number * 4 + kind: 70 gives check 17 and kind 2, the sign
  // flip. A stored 0 gives number 0, which no check has, so nothing is made wrong.
  Pass(int processor, int fault, std::vector<CheckFailure>& failures)
      : m_nProcessor(processor),
        m_nFault(fault / 4),
        m_Kind(static_cast<FaultKind>(fault % 4)),
        m_Failures(failures) {}

  // The result of check `number`, made wrong when it is the injected result, sign or below
  // fault.
  double Result(int number, double value) const {
    if (!ResultInjected(number))
      return value;
    return m_Kind == FaultKind::kSignFlip ? -value
           : m_Kind == FaultKind::kBelow  ? value - 1.0
                                          : value + 1.0;
  }
  // For the rotations, where a negated value would say little: the flip turns 0xC35791FA into
  // 0x435791FA. Adding or subtracting one wraps around at 32 bits.
  std::uint32_t Result(int number, std::uint32_t value) const {
    if (!ResultInjected(number))
      return value;
    if (m_Kind == FaultKind::kSignFlip)
      return value ^ 0x80000000u;
    return m_Kind == FaultKind::kBelow ? value - 1u : value + 1u;
  }
  // For the exponent of check 16, whose 5 becomes -5, 4 or 6.
  int Result(int number, int value) const {
    if (!ResultInjected(number))
      return value;
    return m_Kind == FaultKind::kSignFlip ? -value
           : m_Kind == FaultKind::kBelow  ? value - 1
                                          : value + 1;
  }
  // An input of check `number`: `wrong` in place of `value` when it is the injected operand
  // fault.
  template <class T>
  T Operand(int number, T value, T wrong) const {
    // Both values are computed whether or not the fault is active; only the choice between them
    // depends on it.
    return Injected(number, FaultKind::kOperand) ? wrong : value;
  }

  void Fail(int number, DWORD code, std::string text) {
    m_Failures.push_back(CheckFailure{number, code, std::move(text)});
  }
  // Written as "at most the tolerance", so a NaN or infinite result compares false and counts as a
  // failure.
  static bool Near(double result, double expected) {
    return std::fabs(result - expected) <= kTolerance;
  }
  int Processor() const { return m_nProcessor; }

 private:
  bool Injected(int number, FaultKind kind) const { return number == m_nFault && kind == m_Kind; }
  bool ResultInjected(int number) const {
    // The operand kind is left out here because Operand handles it; otherwise one fault would be
    // applied twice.
    return number == m_nFault && m_Kind != FaultKind::kOperand;
  }

  int m_nProcessor;
  int m_nFault;
  FaultKind m_Kind;
  // Belongs to the caller and is only appended to, so old entries stay unless the caller clears
  // them.
  std::vector<CheckFailure>& m_Failures;
};

// Checks 1 to 10. The order of the first two matters, as the second goes on with the value the
// first has computed.
void Arithmetic(Pass& p) {
  volatile double a = kA;
  volatile double b = kB;
  const int proc = p.Processor();
  // An injected fault makes only the compared result wrong; a computed one goes on into the
  // checks that build on it, as check 2 builds on the X of check 1.
  double x = p.Operand(1, static_cast<double>(a), a + 1.0) * b;
  // Dividing by the same b gives 12345.6789 again up to rounding, which at this size is around
  // 1e-12 and far inside the tolerance. With the operand fault x is 12346.6789, so check 2 fails
  // as well.
  x = x / b;
  // Kept apart from x, so that a wrong result of check 1 does not reach check 2.
  const double product = p.Result(1, x);
  if (!Pass::Near(product, kA))
    p.Fail(1, kErrorArithmetic,
           Text("Multiplication and Division on Proc. %d failed -- Result: %f <-> %f ", proc,
                product, kA));
  x = p.Operand(2, x, x + 1.0) + b;
  x = p.Result(2, x - b);
  if (!Pass::Near(x, kA))
    p.Fail(2, kErrorArithmetic,
           Text("Addition and Subtraction on Proc. %d failed -- Result: %f <-> %f ", proc, x, kA));

  volatile double ten = 10.0;
  // The logarithm undoes the exponential, so 10 must come back; the wrong operand brings back 11.
  double log_result = p.Result(3, std::log(std::exp(p.Operand(3, static_cast<double>(ten), 11.0))));
  if (!Pass::Near(log_result, 10.0))
    p.Fail(3, kErrorLogarithm,
           Text("log(%f) and log(exp(%f)) on Proc. %d failed !! - Result: %f <-> %f ", 10.0, 10.0,
                proc, log_result, 10.0));

  volatile double re = 3.0;
  volatile double im = 4.0;
  // The 3-4-5 triangle has a whole-number result, so the comparison below is exact. With 5 as the
  // imaginary part the magnitude is the root of 34, about 5.83.
  double magnitude =
      p.Result(4, std::abs(std::complex<double>(re, p.Operand(4, static_cast<double>(im), 5.0))));
  if (magnitude != 5.0)
    p.Fail(4, kErrorComplex,
           Text("Get absolute value of complex( 3,4 ) on Proc. %d failed !! - Result: %f <-> %f ",
                proc, magnitude, 5.0));

  // A maximum hands back one of its inputs unchanged, so the comparison can be exact. The wrong
  // input is larger by one and therefore still the one selected; a smaller one could lose to b and
  // hide which input was wrong.
  const double a5 = p.Operand(5, static_cast<double>(a), a + 1.0);
  double greater = p.Result(5, a5 > b ? a5 : static_cast<double>(b));
  if (greater != kA)
    p.Fail(5, kErrorArithmetic, Text(" __max(%f,%f) on Proc. %d failed !! ", kA, kB, proc));
  // The mirror of check 5: the wrong input is smaller by one, so the minimum still selects it and
  // gives 6788.12345.
  const double b6 = p.Operand(6, static_cast<double>(b), b - 1.0);
  double smaller = p.Result(6, a < b6 ? static_cast<double>(a) : b6);
  if (smaller != kB)
    p.Fail(6, kErrorArithmetic, Text(" __min(%f,%f) on Proc. %d failed !! ", kA, kB, proc));

  volatile double two = 2.0;
  volatile double three = 3.0;
  double power = p.Result(7, std::pow(two, p.Operand(7, static_cast<double>(three), 4.0)));
  if (!Pass::Near(power, 8.0))
    p.Fail(
        7, kErrorArithmetic,
        Text(" pow(%f,%f) on Proc. %d failed !! - Result: %f <-> %f ", 2.0, 3.0, proc, power, 8.0));

  volatile double hundred = 100.0;
  // The wrong operand 101 gives about 10.05, still far outside the tolerance.
  double root = p.Result(8, std::sqrt(p.Operand(8, static_cast<double>(hundred), 101.0)));
  if (!Pass::Near(root, 10.0))
    p.Fail(8, kErrorArithmetic,
           Text("sqrt(%f) on Proc. %d failed !! - Result: %f <-> %f ", 100.0, proc, root, 10.0));

  volatile int four = 4;
  // Scales by a power of two: 10 * 2^4 is 160, and the wrong exponent 5 gives 320.
  const double scaled =
      p.Result(9, std::scalbn(static_cast<double>(ten), p.Operand(9, static_cast<int>(four), 5)));
  if (!Pass::Near(scaled, 160.0))
    p.Fail(9, kErrorArithmetic,
           Text(" _scalb(%f,%f)=[%f*(2^%f)] on Proc. %d failed !! - Result: %f <-> %f ", 10.0, 4.0,
                10.0, 4.0, proc, scaled, 160.0));

  // The quotient is cut towards zero, so -10 / 3 counts as -3 and leaves -10 + 9 = -1.
  volatile double minus_ten = -10.0;
  // A wrong sign of the dividend gives the remainder the other sign.
  double remainder =
      p.Result(10, std::fmod(p.Operand(10, static_cast<double>(minus_ten), 10.0), three));
  if (!Pass::Near(remainder, -1.0))
    p.Fail(10, kErrorArithmetic,
           Text(" fmod(%f,%f) on Proc. %d failed !! - Result: %f <-> %f ", -10.0, 3.0, proc,
                remainder, -1.0));
}

// Checks 11 to 16: floor and ceil on both sides of zero, then the two outputs of one frexp call.
void Rounding(Pass& p) {
  const int proc = p.Processor();
  volatile double positive = 2.8;
  volatile double negative = -2.8;
  // One row of the floor and ceil checks. The format must take the argument, the processor, the
  // result and the expected value in this order, because the shared call below passes them so.
  struct Case {
    int number;
    double result;
    double expected;
    double argument;
    const char* format;
  };
  // Rounding down and rounding towards zero differ only below zero: floor takes -2.8 to -3 while
  // ceil takes it to -2. Each wrong operand lands on another whole number, such as 3 for
  // floor(3.8). All four results are computed before the first is compared.
  const Case cases[] = {
      {11, p.Result(11, std::floor(p.Operand(11, static_cast<double>(positive), 3.8))), 2.0, 2.8,
       " floor(%f) on Proc. %d failed !! - Result: %f <-> %f "},
      {12, p.Result(12, std::floor(p.Operand(12, static_cast<double>(negative), 2.8))), -3.0, 2.8,
       " floor(%f) on Proc. %d failed !! - Result: %f <-> %f "},
      {13, p.Result(13, std::ceil(p.Operand(13, static_cast<double>(positive), 3.8))), 3.0, 2.8,
       " ceil(%f) on Proc. %d failed !! - Result: %f <-> %f "},
      {14, p.Result(14, std::ceil(p.Operand(14, static_cast<double>(negative), 2.8))), -2.0, 2.8,
       " ceil(%f) on Proc. %d failed !! - Result: %f <-> %f "},
  };
  for (const Case& c : cases) {
    if (!Pass::Near(c.result, c.expected)) {
      char buffer[256];
      // The formats are the fixed ones above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::snprintf(buffer, sizeof buffer, c.format, c.argument, proc, c.result, c.expected);
#pragma GCC diagnostic pop
      p.Fail(c.number, kErrorArithmetic, buffer);
    }
  }

  // 16.4 is 0.5125 * 2^5, which gives both expected values.
  volatile double value = 16.4;
  int exponent = 0;
  // 17.4 keeps the exponent and changes the mantissa, 32.8 the other way round.
  const double frexp_input = p.Operand(16, p.Operand(15, static_cast<double>(value), 17.4), 32.8);
  // One call serves two checks: it returns the mantissa and writes the exponent, so it has to come
  // before check 16. 17.4 is 0.54375 * 2^5 and fails only check 15; 32.8 is 0.5125 * 2^6 and fails
  // only check 16.
  double mantissa = p.Result(15, std::frexp(frexp_input, &exponent));
  if (!Pass::Near(mantissa, 0.5125))
    p.Fail(15, kErrorArithmetic,
           Text(" frexp(%f,&n) on Proc. %d failed !! - Result: %f <-> %f ", 16.4, proc, mantissa,
                0.5125));
  exponent = p.Result(16, exponent);
  if (exponent != 5)
    p.Fail(
        16, kErrorArithmetic,
        Text(" frexp(%f,&n) on Proc. %d failed !! - Result: %d <-> %d ", 16.4, proc, exponent, 5));
}

// Checks 17 to 25. The first six are pairs in which the inverse function takes the computed value
// of the function before it and must lead back to the starting angle.
void Trigonometry(Pass& p) {
  const int proc = p.Processor();
  volatile double half_pi = kHalfPi;
  volatile double pi = kPi;
  volatile double quarter_pi = kQuarterPi;

  // The raw s feeds check 18 while only sine carries a wrong result, so a result fault stays in
  // check 17. An operand fault travels on: sin(1.0) is about 0.841, and its arc sine is 1.0
  // instead of half pi.
  const double s = std::sin(p.Operand(17, static_cast<double>(half_pi), 1.0));
  const double sine = p.Result(17, s);
  if (!Pass::Near(sine, 1.0))
    p.Fail(17, kErrorTrigonometry,
           Text(" sin(pi/2) on Proc. %d failed !! - Result: %f <-> %f ", proc, sine, 1.0));
  // The sine comes out as 1 to double precision, so the arc sine is the full half pi, about
  // 4.5e-11 above the shortened constant and within the tolerance.
  double arc_sine = p.Result(18, std::asin(p.Operand(18, s, 0.5)));
  if (!Pass::Near(arc_sine, kHalfPi))
    p.Fail(
        18, kErrorTrigonometry,
        Text(" asin(%f) on Proc. %d failed !! - Result: %f <-> %f ", s, proc, arc_sine, kHalfPi));
  const double c = std::cos(p.Operand(19, static_cast<double>(pi), 3.0));
  const double cosine = p.Result(19, c);
  if (!Pass::Near(cosine, -1.0))
    p.Fail(19, kErrorTrigonometry,
           Text(" cos(pi) on Proc. %d failed !! - Result: %f <-> %f ", proc, cosine, -1.0));
  // The wrong operand is the cosine with its sign changed, about 1, whose arc cosine is about 0
  // instead of pi.
  double arc_cosine = p.Result(20, std::acos(p.Operand(20, c, -c)));
  if (!Pass::Near(arc_cosine, kPi))
    p.Fail(20, kErrorTrigonometry,
           Text(" acos(%f) on Proc. %d failed !! - Result: %f <-> %f ", c, proc, arc_cosine, kPi));
  // Near this angle the tangent changes twice as fast as its argument, so the constant's shortfall
  // of about 2.2e-11 becomes 4.5e-11, still within the tolerance.
  const double t = std::tan(p.Operand(21, static_cast<double>(quarter_pi), 1.0));
  const double tangent = p.Result(21, t);
  // The escape in the message ends before the "l", which is no hex digit, so it stands for the
  // single byte 0xED.
  if (!Pass::Near(tangent, 1.0))
    p.Fail(21, kErrorTrigonometry,
           Text(" tan(pi/4) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", proc, tangent, 1.0));
  double arc_tangent = p.Result(22, std::atan(p.Operand(22, t, 2.0)));
  if (!Pass::Near(arc_tangent, kQuarterPi))
    p.Fail(22, kErrorTrigonometry,
           Text(" atan(%f) on Proc. %d failed !! - Result: %f <-> %f ", t, proc, arc_tangent,
                kQuarterPi));

  volatile double thousand = 1000.0;
  // Any input above about 19 gives 1 in double precision: the wrong one is small.
  double hyperbolic_tangent =
      p.Result(23, std::tanh(p.Operand(23, static_cast<double>(thousand), 1.0)));
  if (!Pass::Near(hyperbolic_tangent, 1.0))
    p.Fail(23, kErrorTrigonometry,
           Text(" tanh(%f) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", 1000.0, proc,
                hyperbolic_tangent, 1.0));
  // The argument is the logarithm of 1 + sqrt(2), cut after nine digits. The cut moves the
  // hyperbolic sine by about 2.8e-11, within the tolerance.
  volatile double area = 0.881373587;
  double hyperbolic_sine = p.Result(24, std::sinh(p.Operand(24, static_cast<double>(area), 1.0)));
  if (!Pass::Near(hyperbolic_sine, 1.0))
    p.Fail(24, kErrorTrigonometry,
           Text(" sinh(%f) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", 0.881373587, proc,
                hyperbolic_sine, 1.0));
  // The hyperbolic cosine is 1 at its lowest point; the wrong operand 1.0 gives about 1.54.
  volatile double zero = 0.0;
  double hyperbolic_cosine = p.Result(25, std::cosh(p.Operand(25, static_cast<double>(zero), 1.0)));
  if (!Pass::Near(hyperbolic_cosine, 1.0))
    p.Fail(25, kErrorTrigonometry,
           Text(" cosh(%f) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", 0.0, proc,
                hyperbolic_cosine, 1.0));
}

// Checks 26 to 29: two rotations compared bit for bit, then two operations on the sign of a
// double.
void Bits(Pass& p) {
  const int proc = p.Processor();
  // 32-bit rotations: a rotation of a wider value would carry other bits in.
  volatile std::uint32_t pattern = 0xFAC35791u;
  // The top byte 0xFA comes back in at the bottom: 0xFAC35791 becomes 0xC35791FA. The wrong
  // operand differs in its lowest bit only, which the rotation carries to bit 8.
  std::uint32_t left =
      p.Result(26, std::rotl(p.Operand(26, static_cast<std::uint32_t>(pattern), 0xFAC35790u), 8));
  if (left != 0xC35791FAu)
    p.Fail(26, kErrorBits,
           Text(" _lrotl(0x%08X,8) on Proc. %d fa\xEDled !! - Result: 0x%08X <-> 0x%08X ",
                0xFAC35791u, proc, left, 0xC35791FAu));
  // The lowest hex digit moves to the top, which gives 0x1FAC3579; the wrong operand ends in 0 and
  // gives 0x0FAC3579.
  std::uint32_t right =
      p.Result(27, std::rotr(p.Operand(27, static_cast<std::uint32_t>(pattern), 0xFAC35790u), 4));
  if (right != 0x1FAC3579u)
    p.Fail(27, kErrorBits,
           Text(" _lrotr(0x%08X,4) on Proc. %d failed !! - Result: 0x%08X <-> 0x%08X ", 0xFAC35791u,
                proc, right, 0x1FAC3579u));

  volatile double negative = -1234.5678;
  // The operand faults of the sign checks give their inputs the other sign.
  double changed = p.Result(28, -p.Operand(28, static_cast<double>(negative), 1234.5678));
  if (!Pass::Near(changed, 1234.5678))
    p.Fail(28, kErrorBits,
           Text(" _chgsign( %4.4f ) on Proc. %d failed !! - Result: %4.4f <-> %4.4f ", -1234.5678,
                proc, changed, 1234.5678));
  volatile double magnitude = 5678.1234;
  // Takes the size from the first value and the sign from the second, so the right result is
  // -5678.1234.
  double r = p.Result(29, std::copysign(static_cast<double>(magnitude),
                                        p.Operand(29, static_cast<double>(negative), 1234.5678)));
  // A relative comparison, unlike the others: the right result divided by 5678.1234 is -1, and
  // adding 1 leaves 0. A result of +5678.1234 leaves 2.
  if (std::fabs(r / 5678.1234 + 1.0) > kTolerance)
    p.Fail(29, kErrorBits,
           Text(" _copysign( %4.4f,%4.4f ) on Proc. %d failed !! - Result: %4.4f <-> %4.4f ",
                5678.1234, -1234.5678, proc, r, -5678.1234));
}

}  // namespace

// The groups hold checks 1 to 10, 11 to 16, 17 to 25 and 26 to 29, so calling them in this order
// keeps the failures sorted by number. The processor appears only in the texts; the calling thread
// must already be bound to it.
void CheckPass::Run(int processor, std::vector<CheckFailure>& failures) const {
  // The fault is read once, so a change during a pass takes effect in the next pass and never
  // mixes with this one.
  Pass pass(processor, m_nFault.load(), failures);
  Arithmetic(pass);
  Rounding(pass);
  Trigonometry(pass);
  Bits(pass);
}

// Expects the 8-bit form of a text. Other bytes are copied as they are, and each 0xED makes the
// result one byte longer.
std::string ErrorTextForWmi(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    // Where char is signed the byte 0xED reads as -19 and would never equal 0xED, hence the cast.
    if (static_cast<unsigned char>(c) == 0xED)
      out += "\xC3\xAD";
    else
      out += c;
  }
  return out;
}

}  // namespace numbrel
