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
constexpr double kTolerance = 1e-10;

// Runs the checks of one pass; `fault` names the check whose result is made wrong.
class Pass {
 public:
  Pass(int processor, int fault, std::vector<CheckFailure>& failures)
      : m_nProcessor(processor), m_nFault(fault), m_Failures(failures) {}

  // The result of check `number`, made wrong when it is the injected fault.
  double Result(int number, double value) const { return number == m_nFault ? value + 1.0 : value; }
  std::uint32_t Result(int number, std::uint32_t value) const {
    return number == m_nFault ? value ^ 1u : value;
  }
  int Result(int number, int value) const { return number == m_nFault ? value + 1 : value; }

  void Fail(int number, DWORD code, std::string text) {
    m_Failures.push_back(CheckFailure{number, code, std::move(text)});
  }
  static bool Near(double result, double expected) {
    return std::fabs(result - expected) <= kTolerance;
  }
  int Processor() const { return m_nProcessor; }

 private:
  int m_nProcessor;
  int m_nFault;
  std::vector<CheckFailure>& m_Failures;
};

void Arithmetic(Pass& p) {
  volatile double a = kA;
  volatile double b = kB;
  const int proc = p.Processor();
  // An injected fault makes only the compared result wrong; a computed one goes on into the
  // checks that build on it, as check 2 builds on the X of check 1.
  double x = a * b;
  x = x / b;
  const double product = p.Result(1, x);
  if (!Pass::Near(product, kA))
    p.Fail(1, kErrorArithmetic,
           Text("Multiplication and Division on Proc. %d failed -- Result: %f <-> %f ", proc,
                product, kA));
  x = x + b;
  x = p.Result(2, x - b);
  if (!Pass::Near(x, kA))
    p.Fail(2, kErrorArithmetic,
           Text("Addition and Subtraction on Proc. %d failed -- Result: %f <-> %f ", proc, x, kA));

  volatile double ten = 10.0;
  double log_result = p.Result(3, std::log(std::exp(ten)));
  if (!Pass::Near(log_result, 10.0))
    p.Fail(3, kErrorLogarithm,
           Text("log(%f) and log(exp(%f)) on Proc. %d failed !! - Result: %f <-> %f ", 10.0, 10.0,
                proc, log_result, 10.0));

  volatile double re = 3.0;
  volatile double im = 4.0;
  double magnitude = p.Result(4, std::abs(std::complex<double>(re, im)));
  if (magnitude != 5.0)
    p.Fail(4, kErrorComplex,
           Text("Get absolute value of complex( 3,4 ) on Proc. %d failed !! - Result: %f <-> %f ",
                proc, magnitude, 5.0));

  double greater = p.Result(5, a > b ? static_cast<double>(a) : static_cast<double>(b));
  if (greater != kA)
    p.Fail(5, kErrorArithmetic, Text(" __max(%f,%f) on Proc. %d failed !! ", kA, kB, proc));
  double smaller = p.Result(6, a < b ? static_cast<double>(a) : static_cast<double>(b));
  if (smaller != kB)
    p.Fail(6, kErrorArithmetic, Text(" __min(%f,%f) on Proc. %d failed !! ", kA, kB, proc));

  volatile double two = 2.0;
  volatile double three = 3.0;
  double power = p.Result(7, std::pow(two, three));
  if (!Pass::Near(power, 8.0))
    p.Fail(
        7, kErrorArithmetic,
        Text(" pow(%f,%f) on Proc. %d failed !! - Result: %f <-> %f ", 2.0, 3.0, proc, power, 8.0));

  volatile double hundred = 100.0;
  double root = p.Result(8, std::sqrt(hundred));
  if (!Pass::Near(root, 10.0))
    p.Fail(8, kErrorArithmetic,
           Text("sqrt(%f) on Proc. %d failed !! - Result: %f <-> %f ", 100.0, proc, root, 10.0));

  volatile int four = 4;
  const double scaled = p.Result(9, std::scalbn(static_cast<double>(ten), four));
  if (!Pass::Near(scaled, 160.0))
    p.Fail(9, kErrorArithmetic,
           Text(" _scalb(%f,%f)=[%f*(2^%f)] on Proc. %d failed !! - Result: %f <-> %f ", 10.0, 4.0,
                10.0, 4.0, proc, scaled, 160.0));

  volatile double minus_ten = -10.0;
  double remainder = p.Result(10, std::fmod(minus_ten, three));
  if (!Pass::Near(remainder, -1.0))
    p.Fail(10, kErrorArithmetic,
           Text(" fmod(%f,%f) on Proc. %d failed !! - Result: %f <-> %f ", -10.0, 3.0, proc,
                remainder, -1.0));
}

void Rounding(Pass& p) {
  const int proc = p.Processor();
  volatile double positive = 2.8;
  volatile double negative = -2.8;
  struct Case {
    int number;
    double result;
    double expected;
    double argument;
    const char* format;
  };
  const Case cases[] = {
      {11, p.Result(11, std::floor(positive)), 2.0, 2.8,
       " floor(%f) on Proc. %d failed !! - Result: %f <-> %f "},
      {12, p.Result(12, std::floor(negative)), -3.0, 2.8,
       " floor(%f) on Proc. %d failed !! - Result: %f <-> %f "},
      {13, p.Result(13, std::ceil(positive)), 3.0, 2.8,
       " ceil(%f) on Proc. %d failed !! - Result: %f <-> %f "},
      {14, p.Result(14, std::ceil(negative)), -2.0, 2.8,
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

  volatile double value = 16.4;
  int exponent = 0;
  double mantissa = p.Result(15, std::frexp(value, &exponent));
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

void Trigonometry(Pass& p) {
  const int proc = p.Processor();
  volatile double half_pi = kHalfPi;
  volatile double pi = kPi;
  volatile double quarter_pi = kQuarterPi;

  const double s = std::sin(half_pi);
  const double sine = p.Result(17, s);
  if (!Pass::Near(sine, 1.0))
    p.Fail(17, kErrorTrigonometry,
           Text(" sin(pi/2) on Proc. %d failed !! - Result: %f <-> %f ", proc, sine, 1.0));
  double arc_sine = p.Result(18, std::asin(s));
  if (!Pass::Near(arc_sine, kHalfPi))
    p.Fail(
        18, kErrorTrigonometry,
        Text(" asin(%f) on Proc. %d failed !! - Result: %f <-> %f ", s, proc, arc_sine, kHalfPi));
  const double c = std::cos(pi);
  const double cosine = p.Result(19, c);
  if (!Pass::Near(cosine, -1.0))
    p.Fail(19, kErrorTrigonometry,
           Text(" cos(pi) on Proc. %d failed !! - Result: %f <-> %f ", proc, cosine, -1.0));
  double arc_cosine = p.Result(20, std::acos(c));
  if (!Pass::Near(arc_cosine, kPi))
    p.Fail(20, kErrorTrigonometry,
           Text(" acos(%f) on Proc. %d failed !! - Result: %f <-> %f ", c, proc, arc_cosine, kPi));
  const double t = std::tan(quarter_pi);
  const double tangent = p.Result(21, t);
  if (!Pass::Near(tangent, 1.0))
    p.Fail(21, kErrorTrigonometry,
           Text(" tan(pi/4) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", proc, tangent, 1.0));
  double arc_tangent = p.Result(22, std::atan(t));
  if (!Pass::Near(arc_tangent, kQuarterPi))
    p.Fail(22, kErrorTrigonometry,
           Text(" atan(%f) on Proc. %d failed !! - Result: %f <-> %f ", t, proc, arc_tangent,
                kQuarterPi));

  volatile double thousand = 1000.0;
  double hyperbolic_tangent = p.Result(23, std::tanh(thousand));
  if (!Pass::Near(hyperbolic_tangent, 1.0))
    p.Fail(23, kErrorTrigonometry,
           Text(" tanh(%f) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", 1000.0, proc,
                hyperbolic_tangent, 1.0));
  volatile double area = 0.881373587;
  double hyperbolic_sine = p.Result(24, std::sinh(area));
  if (!Pass::Near(hyperbolic_sine, 1.0))
    p.Fail(24, kErrorTrigonometry,
           Text(" sinh(%f) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", 0.881373587, proc,
                hyperbolic_sine, 1.0));
  volatile double zero = 0.0;
  double hyperbolic_cosine = p.Result(25, std::cosh(zero));
  if (!Pass::Near(hyperbolic_cosine, 1.0))
    p.Fail(25, kErrorTrigonometry,
           Text(" cosh(%f) on Proc. %d fa\xEDled !! - Result: %f <-> %f ", 0.0, proc,
                hyperbolic_cosine, 1.0));
}

void Bits(Pass& p) {
  const int proc = p.Processor();
  // 32-bit rotations: a rotation of a wider value would carry other bits in.
  volatile std::uint32_t pattern = 0xFAC35791u;
  std::uint32_t left = p.Result(26, std::rotl(static_cast<std::uint32_t>(pattern), 8));
  if (left != 0xC35791FAu)
    p.Fail(26, kErrorBits,
           Text(" _lrotl(0x%08X,8) on Proc. %d fa\xEDled !! - Result: 0x%08X <-> 0x%08X ",
                0xFAC35791u, proc, left, 0xC35791FAu));
  std::uint32_t right = p.Result(27, std::rotr(static_cast<std::uint32_t>(pattern), 4));
  if (right != 0x1FAC3579u)
    p.Fail(27, kErrorBits,
           Text(" _lrotr(0x%08X,4) on Proc. %d failed !! - Result: 0x%08X <-> 0x%08X ", 0xFAC35791u,
                proc, right, 0x1FAC3579u));

  volatile double negative = -1234.5678;
  double changed = p.Result(28, -negative);
  if (!Pass::Near(changed, 1234.5678))
    p.Fail(28, kErrorBits,
           Text(" _chgsign( %4.4f ) on Proc. %d failed !! - Result: %4.4f <-> %4.4f ", -1234.5678,
                proc, changed, 1234.5678));
  volatile double magnitude = 5678.1234;
  double r = p.Result(29, std::copysign(static_cast<double>(magnitude), negative));
  if (std::fabs(r / 5678.1234 + 1.0) > kTolerance)
    p.Fail(29, kErrorBits,
           Text(" _copysign( %4.4f,%4.4f ) on Proc. %d failed !! - Result: %4.4f <-> %4.4f ",
                5678.1234, -1234.5678, proc, r, -5678.1234));
}

}  // namespace

void CheckPass::Run(int processor, std::vector<CheckFailure>& failures) const {
  Pass pass(processor, m_nFault.load(), failures);
  Arithmetic(pass);
  Rounding(pass);
  Trigonometry(pass);
  Bits(pass);
}

std::string ErrorTextForWmi(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (static_cast<unsigned char>(c) == 0xED)
      out += "\xC3\xAD";
    else
      out += c;
  }
  return out;
}

}  // namespace numbrel
