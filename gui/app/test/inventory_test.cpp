// The computer details report from a real wmid whose root\cimv2 reads a small fake machine: the
// exact bytes of the page, and the private working folder it goes into.
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ostrel/CCKovoLang.h"
#include "ostrel/CInventory.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel_test_support.h"
#include "platform/com/runtime.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

class InventoryTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    machine_ = machine_root() / "machine";
    BuildMachine();
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    ::setenv("WENDREL_SYSFS_ROOT", (machine_ / "sys").c_str(), 1);
    ::setenv("WENDREL_PROCFS_ROOT", (machine_ / "proc").c_str(), 1);
    ::setenv("WENDREL_UDEV_ROOT", (machine_ / "udev").c_str(), 1);
    ::setenv("WENDREL_ETC_ROOT", (machine_ / "etc").c_str(), 1);
    platform::wmi::ResetConnections();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    // The page's assets, as an installation has them.
    File(Root() / "HTML/img/style.css", "body {}");
    File(Root() / "HTML/img/buttons/button.gif", "GIF89a");
    File(Root() / "HTML/scripts/ParseQueryString.js", "function GetParam() {}");
  }

  void TearDown() override {
    platform::testing::StopWmid();
    if (com_)
      CoUninitialize();
    for (const char* name :
         {"WENDREL_SYSFS_ROOT", "WENDREL_PROCFS_ROOT", "WENDREL_UDEV_ROOT", "WENDREL_ETC_ROOT"})
      ::unsetenv(name);
    OstrelTest::TearDown();
  }

  static void File(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void MachineFile(const std::string& relative, const std::string& content) const {
    File(machine_ / relative, content);
  }

  // A graphics card on the PCI bus; vram and a connected display only when given.
  void Card(const std::string& slot, const std::string& name, const std::string& vram,
            bool display) const {
    const std::string dir = "sys/devices/pci0000:00/" + slot;
    MachineFile(dir + "/vendor", "0x8086\n");
    MachineFile(dir + "/device", "0x5917\n");
    MachineFile(dir + "/class", "0x030000\n");
    if (!vram.empty())
      MachineFile(dir + "/mem_info_vram_total", vram + "\n");
    if (display) {
      MachineFile(dir + "/drm/card0/card0-DP-1/status", "connected\n");
      MachineFile(dir + "/drm/card0/card0-DP-1/modes", "1920x1080\n");
    }
    fs::create_directories(machine_ / "sys/bus/pci/devices");
    fs::create_directory_symlink(machine_ / dir, machine_ / "sys/bus/pci/devices" / slot);
    MachineFile("udev/data/+pci:" + slot, "E:ID_MODEL_FROM_DATABASE=" + name + "\n");
  }

  // One processor, two graphics cards (one with 2 GiB of memory and a display, one with a name
  // that needs escaping and nothing attached), the machine's DMI data; no disks, memory
  // records, sound, PCMCIA, FireWire or network cards.
  void BuildMachine() const {
    for (auto [name, value] : {std::pair<const char*, const char*>{"sys_vendor", "Norvane"},
                               {"product_name", "NV-2000"},
                               {"chassis_serial", "SN-12345"},
                               {"board_vendor", "Norvane Boards"},
                               {"board_name", "NB-77"},
                               {"board_serial", "BRD-9"},
                               {"board_version", "1.0"},
                               {"bios_vendor", "Norvane Firmware"},
                               {"bios_version", "2.14.0"}})
      MachineFile(std::string("sys/class/dmi/id/") + name, std::string(value) + "\n");
    MachineFile("proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Norvane Core X5\n"
                "cpu MHz\t\t: 2400.000\nphysical id\t: 0\n\n");
    Card("0000:00:02.0", "UHD Graphics 620", "2147483648", true);
    Card("0000:01:00.0", "Card <A&B>", "", false);
  }

  static QString Decoded(const QByteArray& bytes) {
    if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE' || bytes.size() % 2 != 0)
      return QStringLiteral("<not UTF-16LE with a byte order mark>");
    QString text;
    for (qsizetype i = 2; i + 1 < bytes.size(); i += 2)
      text += QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return text;
  }
  static QByteArray Bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  fs::path WorkFolder() const { return machine_root() / "tmp/Ostrel.exe"; }

  fs::path machine_;
  bool com_ = false;
};

// The page as the fake machine gives it, with the time of writing left open.
const char kExpectedPage[] =
    "<html><head>\t<link href=\"HTML/img/style.css\" media=\"screen\" type=\"text/css\" "
    "rel=\"stylesheet\">\t<link href=\"HTML/img/print.css\" media=\"print\" type=\"text/css\" "
    "rel=\"stylesheet\">\t<script language=\"JavaScript\" "
    "src=\"HTML/scripts/ParseQueryString.js\"></script>\t<script for=\"window\" "
    "event=\"onload\" language =\"JavaScript\">\ts_sButtonPath = \"HTML/\"+ s_sButtonPath;\t"
    "ButtonCreate(\"reload\", 200); ButtonCreate(\"print\", 200);</script></head><body>"
    "<div id=\"i_titlebar\"><img id=\"i_printhead\" src=\"HTML/img/PrintHead.jpg\"><div "
    "id=\"i_tool\">Ostrel</div><div id=\"i_headline\">Computer details</div></div><div "
    "id=\"i_main\"><div id=\"i_scrolltext\"><table id=\"i_table\"><tr><td id=\"i_img\"></td><td "
    "id=\"i_property\"></td><td id=\"i_value\"></td></tr>"
    // 1: system
    "<tr><td id=\"i_img\" rowspan=\"3\"><img id=\"i_icon\" src=\"HTML/img/system.gif\"></td><td "
    "colspan=\"2\" id=\"i_class\">System<hr></td></tr>"
    "<tr><td id=\"i_property\">Name:</td><td id=\"i_value\">NV-2000</td></tr>"
    "<tr><td id=\"i_property\">Serial number:</td><td id=\"i_value\">SN-12345</td></tr>"
    "<tr><td>&nbsp;</td></tr>"
    // 2: one processor, identified by a property row
    "<tr><td id=\"i_img\" rowspan=\"5\"><img id=\"i_icon\" src=\"HTML/img/processor.gif\"></td>"
    "<td colspan=\"2\" id=\"i_class\">Processors<hr></td></tr>"
    "<tr><td id=\"i_property\">DeviceID:</td><td id=\"i_value\">CPU0</td></tr>"
    "<tr><td id=\"i_property\">Manufacturer:</td><td id=\"i_value\">GenuineIntel</td></tr>"
    "<tr><td id=\"i_property\">Name:</td><td id=\"i_value\">Norvane Core X5</td></tr>"
    "<tr><td id=\"i_property\">Speed (Current/Max):</td><td id=\"i_value\">2400 MHz</td></tr>"
    "<tr><td>&nbsp;</td></tr>"
    // 3: two video controllers, instance rows; 2 GiB shown as 2048 MB; no bits per pixel or
    // refresh rate known; no display; escaping
    "<tr><td id=\"i_img\" rowspan=\"11\"><img id=\"i_icon\" src=\"HTML/img/graphics.gif\"></td>"
    "<td colspan=\"2\" id=\"i_class\">Video controller<hr></td></tr>"
    "<tr><td id=\"i_instance\" colspan=\"2\">VideoController1:</td></tr>"
    "<tr><td id=\"i_property\">Name:</td><td id=\"i_value\">UHD Graphics 620</td></tr>"
    "<tr><td id=\"i_property\">Memory:</td><td id=\"i_value\">2048 MB</td></tr>"
    "<tr><td id=\"i_property\">Resolution:</td><td id=\"i_value\">1920 x 1080,  Bit,  Hz</td>"
    "</tr>"
    "<tr><td id=\"i_property\">Processor:</td><td id=\"i_value\">UHD Graphics 620</td></tr>"
    "<tr><td id=\"i_instance\" colspan=\"2\">VideoController2:</td></tr>"
    "<tr><td id=\"i_property\">Name:</td><td id=\"i_value\">Card &lt;A&amp;B&gt;</td></tr>"
    "<tr><td id=\"i_property\">Memory:</td><td id=\"i_value\">0 MB</td></tr>"
    "<tr><td id=\"i_property\">Resolution:</td><td id=\"i_value\">No display attached</td></tr>"
    "<tr><td id=\"i_property\">Processor:</td><td id=\"i_value\">Card &lt;A&amp;B&gt;</td></tr>"
    "<tr><td>&nbsp;</td></tr>"
    // 5, 6: BIOS and motherboard
    "<tr><td id=\"i_img\" rowspan=\"3\"><img id=\"i_icon\" src=\"HTML/img/bios.gif\"></td><td "
    "colspan=\"2\" id=\"i_class\">BIOS<hr></td></tr>"
    "<tr><td id=\"i_property\">Manufacturer:</td><td id=\"i_value\">Norvane Firmware</td></tr>"
    "<tr><td id=\"i_property\">Version:</td><td id=\"i_value\">2.14.0</td></tr>"
    "<tr><td>&nbsp;</td></tr>"
    "<tr><td id=\"i_img\" rowspan=\"5\"><img id=\"i_icon\" src=\"HTML/img/mainboard.gif\"></td>"
    "<td colspan=\"2\" id=\"i_class\">Motherboard<hr></td></tr>"
    "<tr><td id=\"i_property\">Name:</td><td id=\"i_value\">NB-77</td></tr>"
    "<tr><td id=\"i_property\">Manufacturer:</td><td id=\"i_value\">Norvane Boards</td></tr>"
    "<tr><td id=\"i_property\">Serial number:</td><td id=\"i_value\">BRD-9</td></tr>"
    "<tr><td id=\"i_property\">Version:</td><td id=\"i_value\">1.0</td></tr>"
    "<tr><td>&nbsp;</td></tr>"
    "</table><p align=\"center\">This report was automatically generated by Norvane Ostrel.exe "
    "Version 2.04 at @TIME@"
    "</p></div><div id=\"navigation\"><table><tr><td width=\"500\"></td>"
    "<td><a id=\"linkbutton\" href=\"javascript:GoApp('Reload Inventory');\"> <span "
    "id=\"reload\" class=\"spanButton\" onmouseover=\"ButtonOnMouseOver()\" "
    "onmouseout=\"ButtonOnMouseOut()\">Reload</span></a></td>"
    "<td><a id=\"linkbutton\" href=\"javascript:window.print();\"> <span id=\"print\" "
    "class=\"spanButton\" onmouseover=\"ButtonOnMouseOver()\" "
    "onmouseout=\"ButtonOnMouseOut()\">Print</span></a></td>"
    "</tr></table></div></div></body></html><script language=\"JavaScript\">if "
    "(GetParam(\"Reload\") == \"False\") document.all(\"reload\").style.display = \"none\";if "
    "(GetParam(\"Print\") == \"False\") document.all(\"print\").style.display = \"none\";if "
    "(GetParam(\"navigation\") == \"False\") document.all(\"navigation\").style.display = "
    "\"none\";</script>";

TEST_F(InventoryTest, LoadInventory_FakeMachine_WritesTheExactPage) {
  // Windows 7: the resolution rows of both controllers are written.
  ::setenv("WENDREL_WINDOWS_VERSION", "6.1", 1);
  const QString path = Inventory().LoadInventory(true);
  EXPECT_EQ(path.toStdString(), (WorkFolder() / "Inventory.html").string());
  const QByteArray bytes = Bytes(path);
  ASSERT_GE(bytes.size(), 2);
  EXPECT_EQ(bytes.left(2), QByteArray("\xFF\xFE", 2)) << "byte order mark";
  const QString page = Decoded(bytes);
  QRegularExpressionMatch time =
      QRegularExpression(QStringLiteral("at (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)</p>"))
          .match(page);
  ASSERT_TRUE(time.hasMatch()) << page.toStdString();
  const QString expected = QString::fromUtf8(kExpectedPage).replace("@TIME@", time.captured(1));
  EXPECT_EQ(page.toStdString(), expected.toStdString());
  // The bytes are exactly the BOM and the text in 16-bit little-endian units.
  QByteArray encoded("\xFF\xFE", 2);
  for (QChar c : expected) {
    encoded.append(static_cast<char>(c.unicode() & 0xFF));
    encoded.append(static_cast<char>(c.unicode() >> 8));
  }
  EXPECT_EQ(bytes, encoded);
  // The assets went along.
  EXPECT_TRUE(fs::exists(WorkFolder() / "HTML/img/style.css"));
  EXPECT_TRUE(fs::exists(WorkFolder() / "HTML/img/buttons/button.gif"));
  EXPECT_TRUE(fs::exists(WorkFolder() / "HTML/scripts/ParseQueryString.js"));
}

// Several video controllers on Windows XP or Vista have no resolution rows, and their heading
// counts four rows each; one controller, or another version (Windows 7, or one the check does
// not know), has them.
TEST_F(InventoryTest, LoadInventory_ResolutionRowsByWindowsVersionAndControllers) {
  const struct {
    const char* version;  // nothing: the platform's default, 6.0
    bool two_cards;
    int rows;  // of the heading
    int resolutions;
  } cases[] = {
      {"5.1", true, 9, 0},   {"6.0", true, 9, 0},   {nullptr, true, 9, 0},
      {"6.1", true, 11, 2},  {"10.0", true, 11, 2}, {"5.2", true, 11, 2},
      {"5.1", false, 6, 1},  {"6.0", false, 6, 1},
  };
  const QString heading = QStringLiteral(
      "<tr><td id=\"i_img\" rowspan=\"%1\"><img id=\"i_icon\" src=\"HTML/img/graphics.gif\">");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version ? c.version : "default") +
                 (c.two_cards ? ", two cards" : ", one card"));
    if (!c.two_cards)
      fs::remove(machine_ / "sys/bus/pci/devices/0000:01:00.0");
    if (c.version)
      ::setenv("WENDREL_WINDOWS_VERSION", c.version, 1);
    else
      ::unsetenv("WENDREL_WINDOWS_VERSION");
    const QString page = Decoded(Bytes(Inventory().LoadInventory(true)));
    EXPECT_TRUE(page.contains(heading.arg(c.rows))) << page.toStdString();
    EXPECT_EQ(page.count(QStringLiteral("<td id=\"i_property\">Resolution:</td>")), c.resolutions)
        << page.toStdString();
    // The other rows of each controller stay.
    EXPECT_EQ(page.count(QStringLiteral("<td id=\"i_property\">Memory:</td>")),
              c.two_cards ? 2 : 1);
  }
}

TEST_F(InventoryTest, LoadInventory_WithoutReload_ShowsTheEarlierReport) {
  const QString path = Inventory().LoadInventory(true);
  File(path.toStdString(), "earlier");
  EXPECT_EQ(Inventory().LoadInventory(false), path);
  EXPECT_EQ(Bytes(path), QByteArray("earlier"));
  EXPECT_EQ(Inventory().LoadInventory(true), path);
  EXPECT_TRUE(Bytes(path).startsWith("\xFF\xFE")) << "a reload writes it anew";
}

TEST_F(InventoryTest, WorkFolder_OnlyAPrivateFolderOfThisUser) {
  // A folder of this user that others may read is narrowed to the user alone.
  fs::create_directories(WorkFolder());
  fs::permissions(WorkFolder(), fs::perms::all);
  ASSERT_FALSE(Inventory().LoadInventory(true).isEmpty());
  struct stat status {};
  ASSERT_EQ(::stat(WorkFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A link put where the folder should be is neither followed nor shown.
  fs::remove_all(WorkFolder());
  const fs::path elsewhere = machine_root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, WorkFolder());
  EXPECT_TRUE(Inventory().LoadInventory(true).isEmpty());
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A link put where the report should be is not followed.
  fs::remove(WorkFolder());
  fs::create_directories(WorkFolder());
  const fs::path target = machine_root() / "target.txt";
  File(target, "keep");
  fs::create_symlink(target, WorkFolder() / "Inventory.html");
  Inventory().LoadInventory(true);
  EXPECT_EQ(Bytes(QString::fromStdString(target.string())), QByteArray("keep"));
}

// The report goes into a folder only this user can write, and stays there for later runs: a
// temporary folder that others may write into gets the user's own folder "Ostrel-<uid>" below
// it (made with mode 0700, never a shared "Ostrel.exe" there); such a folder that is a link or
// another user's is refused. The session's runtime folder comes first.
TEST_F(InventoryTest, WorkFolder_ThePrivateTemporaryFolderOfTheUser) {
  const fs::path shared = machine_root() / "shared-tmp";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ::setenv("TMPDIR", shared.c_str(), 1);
  // What another user could have put there beforehand.
  fs::create_directories(shared / "Ostrel.exe");
  const fs::path own = shared / ("Ostrel-" + std::to_string(::geteuid()));
  const QString path = Inventory().LoadInventory(true);
  EXPECT_EQ(path.toStdString(), (own / "Ostrel.exe" / "Inventory.html").string());
  EXPECT_TRUE(fs::is_empty(shared / "Ostrel.exe"));
  struct stat status {};
  ASSERT_EQ(::lstat(own.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  // A later run finds the report where the earlier one left it.
  File(path.toStdString(), "earlier");
  EXPECT_EQ(Inventory().LoadInventory(false), path);
  EXPECT_EQ(Bytes(path), QByteArray("earlier"));

  // The user's folder there as a link, or as another user's folder: no report.
  const fs::path elsewhere = machine_root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(own);
  fs::create_directory_symlink(elsewhere, own);
  EXPECT_TRUE(Inventory().LoadInventory(true).isEmpty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(own);
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(Inventory().LoadInventory(true).isEmpty());
  EXPECT_TRUE(fs::is_empty(own));

  const fs::path runtime = machine_root() / "run-user";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(Inventory().LoadInventory(true).toStdString(),
            (runtime / "Ostrel.exe" / "Inventory.html").string());
}

// An earlier report is shown again until a reload, but not one an earlier run wrote in another
// language: that one is collected anew in the program's language, and is then shown again.
TEST_F(InventoryTest, LoadInventory_ReportOfAnotherLanguageIsCollectedAnew) {
  const QString path = Inventory().LoadInventory(true);
  ASSERT_TRUE(Decoded(Bytes(path)).contains(QStringLiteral(">Computer details<")));
  InstallIntoBin(OSTREL_KOVOLANG, "KovoLang.so");
  InstallIntoBin(OSTREL_BUNDLE_DEU, "Ostrel.DEU.rcc");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "C", 1);
  ::setenv("LANGUAGE", "de", 1);
  CCKovoLang::FavouriteLanguageSetAssembly(nullptr, "Ostrel.*", "ENU", nullptr);
  Program().language = CCKovoLang::CurLangGet();
  ASSERT_EQ(Program().language, "DEU");
  const QString german = Decoded(Bytes(Inventory().LoadInventory(false)));
  EXPECT_FALSE(german.contains(QStringLiteral(">Computer details<"))) << "the English report";
  EXPECT_TRUE(german.contains(QStringLiteral(">") + LoadText(60174) + QStringLiteral("<")));
  EXPECT_TRUE(german.contains(LoadText(60190)));
  // The German report stands now: shown again as it is.
  const QByteArray written = Bytes(path);
  std::filesystem::last_write_time(path.toStdString(),
                                   std::filesystem::file_time_type::clock::now() -
                                       std::chrono::hours(1));
  const auto before = std::filesystem::last_write_time(path.toStdString());
  EXPECT_EQ(Bytes(Inventory().LoadInventory(false)), written);
  EXPECT_EQ(std::filesystem::last_write_time(path.toStdString()), before) << "written anew";
  Program().language = QStringLiteral("ENU");
}

TEST_F(InventoryTest, LoadInventory_NoNamespace_StillAWholePage) {
  // Without a wmid to start, root\cimv2 cannot be opened.
  platform::testing::StopWmid();
  ::setenv("WENDREL_WMID", (machine_root() / "no-such-wmid").c_str(), 1);
  platform::wmi::ResetConnections();
  const QString page = Decoded(Bytes(Inventory().LoadInventory(true)));
  EXPECT_TRUE(page.contains(QStringLiteral("<td id=\"i_value\"></td></tr></table><p")))
      << page.toStdString();
  EXPECT_TRUE(page.endsWith(QStringLiteral("</script>")));
  EXPECT_FALSE(page.contains(QStringLiteral("system.gif")));
}

}  // namespace
}  // namespace ostrel::testing
