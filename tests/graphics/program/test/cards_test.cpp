// The cards from a real wmid whose root\cimv2 reads a fake machine, their join with the
// displays, their part of "Lumbro.log" and the texts of property values.
#include <gtest/gtest.h>

#include "lumbro/CDisplayManager.h"
#include "lumbro/program/CGraphicsCard.h"
#include "lumbro_fixture.h"
#include "platform/com/variant.h"

namespace lumbro::program {
namespace {

using testing::LumbroTest;
using testprog::testing::ReadFile;

// Adds nothing to LumbroTest; it gives these tests their suite name, and each one still starts on
// a fresh fake machine.
class Cards : public LumbroTest {};

TEST_F(Cards, TheCardOfTheFakeMachine_JoinedWithItsDisplay_AndLogged) {
  // The display is connected before the factory and the display manager are built, so both see the
  // finished machine.
  ConnectDisplays(1);
  CGraphicsCardFactory factory;
  ASSERT_EQ(factory.Count(), 1u);
  const CGraphicsCard& card = *factory.Card(0);
  EXPECT_EQ(card.DeviceID, "VideoController1");
  // 256 * 1024 * 1024 bytes, the size the fixture writes to mem_info_vram_total; the log below
  // shows it as 256 MB.
  EXPECT_EQ(card.AdapterRAM, 268435456);
  EXPECT_EQ(card.Description, "UHD Graphics 620");
  // Cut to its 49 characters: the hardware id stays whole.
  EXPECT_EQ(
      card.PNPDeviceID,
      std::string("PCI\\VEN_8086&DEV_5917&SUBSYS_00000000&REV_07\\0000:00:02.0").substr(0, 49));
  EXPECT_EQ(card.InstalledDisplayDrivers, "i915");
  EXPECT_EQ(card.DriverVersion, "1.6.0");

  CDisplayManager displays;
  ASSERT_EQ(displays.DisplayCount(), 1u);
  // The result is an index into the factory's cards, so 0 is a match; an id that belongs to no
  // card, as in the next check, gives -1.
  EXPECT_EQ(factory.CardOfDisplay(displays.Display(0).DeviceID), 0);
  EXPECT_EQ(factory.CardOfDisplay("PCI\\VEN_10DE"), -1);

  factory.WriteCardDetailsToComLog(logfiles().string(), 0, "i915", "\\\\.\\DISPLAY1",
                                   displays.Display(0).DeviceID);
  // The whole file is compared, so a changed tab, star line or closing blank line fails the test.
  const std::string star = "******************************************************************\n";
  EXPECT_EQ(ReadFile(logfiles() / "Lumbro.log"),
            star + "\tGraphics Card Information\n" + star + star +
                "\tGraphics Card Properties:    Display: \\\\.\\DISPLAY1\n" + star +
                "\tCards Name: i915\n"
                "\tAdapter RAM: 256 MB\n"
                "\tDeviceID: PCI\\VEN_8086&DEV_5917&SUBSYS_00000000&REV_07\n"
                "\tInstalled Display Drivers: i915\n"
                "\tDriver Version: 1.6.0\n\n");
}

TEST_F(Cards, WithoutADisplayController_TheSoftwareRendererIsTheCardOfTheVirtualDisplay) {
  // Must come before the factory is built. It takes away one device but leaves the PCI bus, unlike
  // the next test.
  RemoveGraphicsCard();
  CGraphicsCardFactory factory;
  ASSERT_EQ(factory.Count(), 1u);
  EXPECT_EQ(factory.Card(0)->Description, "Software rasterizer");
  EXPECT_EQ(factory.Card(0)->AdapterRAM, -1) << "no size is known";
  CDisplayManager displays;
  ASSERT_EQ(displays.DisplayCount(), 1u);
  EXPECT_EQ(factory.CardOfDisplay(displays.Display(0).DeviceID), 0);
}

TEST_F(Cards, NoPciBus_NoCard) {
  // With the whole bus gone, even the software renderer is not offered: the count is 0, not 1.
  std::filesystem::remove_all(machine_->sources().sys / "bus/pci");
  CGraphicsCardFactory factory;
  EXPECT_EQ(factory.Count(), 0u);
}

TEST(CardTexts, FormatVariantByType) {
  struct Case {
    VARIANT value;
    std::wstring text;
  };
  // Each case sets the type and, where the expected text depends on it, the matching union member.
  std::vector<Case> cases(9);
  for (Case& c : cases)
    VariantInit(&c.value);
  cases[0].value.vt = VT_NULL, cases[0].text = L"<null>";
  cases[1].value.vt = VT_I4, cases[1].value.lVal = 300, cases[1].text = L"300 (0x12C)";
  // The hex digits follow the width of the type: -2 in 16 bits is 0xFFFE, not 0xFFFFFFFE.
  cases[2].value.vt = VT_I2, cases[2].value.iVal = -2, cases[2].text = L"-2 (0xFFFE)";
  // Four decimals, padded on the left to ten characters: four spaces and the six of 1.5000.
  cases[3].value.vt = VT_R8, cases[3].value.dblVal = 1.5, cases[3].text = L"    1.5000";
  cases[4].value.vt = VT_BOOL, cases[4].value.boolVal = VARIANT_TRUE, cases[4].text = L"TRUE";
  // Byte 7 is not a printable character, so only its number is shown; 65 in the next case also
  // gets its letter.
  cases[5].value.vt = VT_UI1, cases[5].value.bVal = 7, cases[5].text = L"7 (0x7)";
  cases[6].value.vt = VT_UI1, cases[6].value.bVal = 'A', cases[6].text = L"'A' (65, 0x41)";
  cases[7].value.vt = VT_DATE, cases[7].text = L"<conversion error>";
  // An array type gives an empty text rather than the conversion error of the case before.
  cases[8].value.vt = static_cast<VARTYPE>(VT_ARRAY | VT_I4), cases[8].text = L"";
  for (const Case& c : cases)
    EXPECT_EQ(CGraphicsCard::FormatVariant(c.value), c.text) << c.value.vt;
}

}  // namespace
}  // namespace lumbro::program
