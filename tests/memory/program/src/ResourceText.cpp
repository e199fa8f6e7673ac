// The string table and the icon from the program's Qt resources.
#include "dravik/program/ResourceText.h"

#include <QIcon>
#include <QPixmap>

#include <mutex>

// The resources of a static library are registered by hand: nothing else would keep their
// object file in the program.
static void InitDravikResources() {
  Q_INIT_RESOURCE(Dravik);
}

namespace dravik::program {

namespace {

constexpr const char* kStringTable = ":/dravik/strings_ENU.txt";
constexpr const char* kIcon = ":/dravik/Dravik.xpm";

void EnsureResources() {
  static std::once_flag once;
  std::call_once(once, InitDravikResources);
}

testprog::StringTable LoadTable() {
  EnsureResources();
  return testprog::LoadStringTable(kStringTable);
}

}  // namespace

std::string LoadResourceString(UINT id) {
  static const testprog::StringTable table = LoadTable();
  auto it = table.find(id);
  return it != table.end() ? it->second : std::string();
}

QIcon ProgramIcon() {
  EnsureResources();
  return QIcon(QPixmap(QString::fromLatin1(kIcon)));
}

}  // namespace dravik::program
