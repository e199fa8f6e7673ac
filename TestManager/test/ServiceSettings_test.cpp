// The service's settings in the registry: taken within their ranges, refused outside them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/registry.h"
#include "platform/testing.h"
#include "runwarden/ServiceSettings.h"

namespace runwarden_test {
namespace {

using platform::registry::Key;

// The path is relative to LocalMachine. The test writes its values under it and hands the same
// path to ReadServiceSettings.
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\Runwarden\\Parameters";

// One row of the table. The fields dword and text are alternatives for the same registry value: if
// both were set, the text would be written last and replace the number.
struct SilenceCase {
  const char* name;
  bool key;                         // the key "Parameters" is there
  std::optional<DWORD> dword;       // the REG_DWORD value SilenceBoundMs, if any
  const char* text;                 // a REG_SZ value SilenceBoundMs instead, if not null
  bool taken;                       // what ReadServiceSettings answers
  DWORD bound;                      // the bound it leaves
};

// GoogleTest prints a parameter through this operator when a case fails. It is found by the type's
// namespace, so it has to stay in the same one as SilenceCase.
std::ostream& operator<<(std::ostream& out, const SilenceCase& c) {
  return out << c.name;
}

class SilenceBoundSetting : public platform::testing::MachineRootTest,
                            public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceBoundSetting, IsTakenWithinItsRangeOnly) {
  const SilenceCase& c = GetParam();
  // A missing key and a key without the value are both accepted and leave the default, so a
  // service that was never configured still gets its settings.
  if (c.key) {
    Key machine;
    Key parameters;
    ASSERT_EQ(Key::OpenRoot(platform::registry::Root::LocalMachine, machine), ERROR_SUCCESS);
    ASSERT_EQ(machine.Create(kParameters, KEY_ALL_ACCESS, parameters), ERROR_SUCCESS);
    if (c.dword) {
      ASSERT_EQ(parameters.SetDword("SilenceBoundMs", *c.dword), ERROR_SUCCESS);
    }
    if (c.text != nullptr) {
      ASSERT_EQ(parameters.SetString("SilenceBoundMs", c.text), ERROR_SUCCESS);
    }
  }
  CRunwardenServer::Options options;
  // The default is taken from fresh options before the read, so the test keeps holding when that
  // number changes.
  const DWORD by_default = options.silence_bound_ms;
  EXPECT_EQ(runwarden::ReadServiceSettings(kParameters, &options), c.taken);
  // A refused value must leave the options untouched, which is why the refused rows carry a bound
  // of 0. One millisecond above the highest bound, for example, gives false and the default stays,
  // and a REG_SZ is refused even when its text is a number.
  EXPECT_EQ(options.silence_bound_ms, c.bound == 0 ? by_default : c.bound);
}

// A bound of 0 in the table: the default.
INSTANTIATE_TEST_SUITE_P(
    Service, SilenceBoundSetting,
    ::testing::Values(SilenceCase{"NoKey", false, std::nullopt, nullptr, true, 0},
                      SilenceCase{"NoValue", true, std::nullopt, nullptr, true, 0},
                      SilenceCase{"Lowest", true, runwarden::kSilenceBoundMinMs, nullptr, true,
                                  runwarden::kSilenceBoundMinMs},
                      SilenceCase{"Set", true, 12345, nullptr, true, 12345},
                      SilenceCase{"Highest", true, runwarden::kSilenceBoundMaxMs, nullptr, true,
                                  runwarden::kSilenceBoundMaxMs},
                      SilenceCase{"TooShort", true, runwarden::kSilenceBoundMinMs - 1, nullptr,
                                  false, 0},
                      SilenceCase{"Zero", true, 0, nullptr, false, 0},
                      SilenceCase{"TooLong", true, runwarden::kSilenceBoundMaxMs + 1, nullptr,
                                  false, 0},
                      SilenceCase{"Forever", true, 0xFFFFFFFF, nullptr, false, 0},
                      SilenceCase{"Text", true, std::nullopt, "20000", false, 0}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace runwarden_test
