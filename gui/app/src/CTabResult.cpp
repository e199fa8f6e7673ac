// The result page. A load reads the rows of the last run into the page's own list, sorts each
// row into its group with the children its result calls for, removes entries that stand in a
// more severe group already, and chooses the display from what is left.
#include "ostrel/CTabResult.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QStyle>
#include <QThread>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cstring>
#include <functional>

#include "cclib/CCWMIAccess.h"
#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCHoverButton.h"
#include "gui/controls/CCTreeCtrlEx.h"
#include "gui/controls/DialogUnits.h"
#include "gui/controls/Resources.h"
#include "ostrel/CTabNavigation.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/PageSupport.h"
#include "ostrel/Pages.h"
#include "ostrel/Program.h"
#include "ostrel/ResultLinks.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/ShellStart.h"
#include "ostrel/TabHome.h"
#include "ostrel/WindowThread.h"
#include "platform/com/runtime.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr int kImageRole = Qt::UserRole + 1;
// On a device's row item: the device's id, which tells two devices of one class apart.
constexpr int kDeviceRole = Qt::UserRole + 2;

constexpr unsigned kIconProblem = 508;
constexpr unsigned kIconDescription = 509;
constexpr unsigned kIconWorking = 510;
constexpr unsigned kIconNotTestable = 511;
constexpr unsigned kIconLink = 512;
constexpr unsigned kIconSpacer = 513;
constexpr unsigned kIconDevice = 514;
// Not a resource: the empty room of an icon.
constexpr unsigned kIconNone = 0;

constexpr unsigned kTextOtherDevices = 60106;
constexpr unsigned kTextSolve = 60110;
constexpr unsigned kTextMoreInformation = 60111;
constexpr unsigned kTextSkipped = 60210;
constexpr unsigned kTextDeviceManager = 50003;

const char kDeviceCheck[] = "KrellinResult";

// A program text that is only a finding's code name ("CONFIG_FAILED"): one word, nothing a
// user can read; the tool's own text of the finding says more.
bool IsOnlyACodeName(const QString& text) {
  return !text.isEmpty() && std::none_of(text.begin(), text.end(),
                                         [](QChar c) { return c.isSpace(); });
}

// The description of a row that could not be tested: the program's text of its finding, or
// where the program has none (an audio disc's 0xC10) or only the code's name, the text its tool
// wrote with the finding.
bool NeedsTheToolsText(const CTestInfo& row) {
  const LONG error = row.ErrorCode();
  if (row.Result() != kResultNotTestable || error <= 0)
    return false;
  const QString text = LoadText(static_cast<unsigned>(error));
  return text.isEmpty() || IsOnlyACodeName(text);
}

bool IsNoProblemTool(const QString& test_name) {
  return test_name == QLatin1String("CdTest") || test_name == QLatin1String("Cablor");
}

QString SkippedSuffix() {
  return QStringLiteral(" (") + LoadText(kTextSkipped) + u')';
}

// Two row items of one group that stand for two devices of a class: both are entries. Deleting
// the second as a duplicate of its class's text would hide that device's problem and its link
// from the user, who would mend the first device and take the machine for well.
bool TwoDevicesOfOneGroup(const QTreeWidgetItem* x, const QTreeWidgetItem* y) {
  const QVariant a = x->data(0, kDeviceRole);
  const QVariant b = y->data(0, kDeviceRole);
  return x->parent() == y->parent() && a.isValid() && b.isValid() && a != b;
}

QIcon ClassIcon(const std::string& class_name) {
  QStyle* style = QApplication::style();
  QStyle::StandardPixmap kind = QStyle::SP_DriveFDIcon;
  if (class_name == "System" || class_name == "Processor")
    kind = QStyle::SP_ComputerIcon;
  else if (class_name == "Display")
    kind = QStyle::SP_DesktopIcon;
  else if (class_name == "Net")
    kind = QStyle::SP_DriveNetIcon;
  else if (class_name == "MEDIA")
    kind = QStyle::SP_MediaVolume;
  else if (class_name == "DiskDrive" || class_name == "hdc" || class_name == "SCSIAdapter")
    kind = QStyle::SP_DriveHDIcon;
  return style != nullptr ? style->standardIcon(kind) : QIcon();
}

}  // namespace

CTabResult::CTabResult() {
  // The system's class image list: one icon per device class, in the class list's order.
  for (const platform::devices::ClassInfo& info : platform::devices::KnownClasses())
    m_ClassImageList.push_back(ClassIcon(info.name));
}

CTabResult::~CTabResult() = default;

int CTabResult::ImageIndex(const QTreeWidgetItem* item) {
  return item->data(0, kImageRole).isValid() ? item->data(0, kImageRole).toInt() : -1;
}

void CTabResult::Build(QWidget* window) {
  using gui::controls::CCColorStatic;
  QPalette colours = window->palette();
  colours.setColor(QPalette::Window, kPageBackground);
  colours.setColor(QPalette::Base, kPageBackground);
  window->setPalette(colours);
  window->setAutoFillBackground(true);
  const int width = std::max(window->width(), 560);
  const int height = std::max(window->height(), 380);

  m_icon = new QLabel(window);
  m_icon->setGeometry(16, 16, 40, 40);
  auto make_static = [&](QColor text, bool bold, int font_height, QRect place) {
    auto* label = new CCColorStatic(window);
    label->SetColors(kPageBackground, bold, text);
    label->SetFontHeight(font_height);
    label->setGeometry(place);
    return label;
  };
  m_headline = make_static(QColor(67, 99, 176), false, 20, QRect(66, 16, width - 82, 28));
  m_hint = make_static(QColor(0, 102, 102), true, 16, QRect(66, 48, width - 82, 40));
  m_instructions = make_static(QColor(0, 102, 102), true, 16, QRect(66, 80, 480, 15));
  m_helpdesk = make_static(QColor(0, 102, 102), false, 15, QRect(66, 92, 480, 18));
  m_label = make_static(QColor(0, 64, 64), false,
                        window->font().pixelSize() > 0 ? window->font().pixelSize() : 13,
                        QRect(16, 120, width - 32, 18));
  m_label->SetText(LoadText(60203));
  QObject::connect(m_instructions, &CCColorStatic::clicked,
                   [this] { OnStnClickedSinstructions(); });
  QObject::connect(m_helpdesk, &CCColorStatic::clicked, [this] { OnStnClickedHelpdeskLink(); });

  m_tree = new gui::controls::CCTreeCtrlEx(window);
  m_tree->setGeometry(16, 140, width - 32, height - 150);
  m_tree->setHeaderHidden(true);
  m_tree->setIndentation(m_tree->indentation() * 2);
  m_tree->setExpandsOnDoubleClick(false);  // a double click neither expands nor collapses
  QPalette tree_colours = m_tree->palette();
  tree_colours.setColor(QPalette::Base, kPageBackground);
  m_tree->setPalette(tree_colours);
  QObject::connect(m_tree, &QTreeWidget::itemSelectionChanged, [this] {
    if (!m_tree->selectedItems().isEmpty())
      OnTvnSelchangedResulttree();
  });

  m_close = new gui::controls::CCHoverButton(window);
  gui::controls::CCHoverButton::Bitmaps bitmaps;
  bitmaps.up = QStringLiteral("264");
  bitmaps.down = QStringLiteral("263");
  bitmaps.hover = QStringLiteral("263");
  bitmaps.disabled = QStringLiteral("264");
  m_close->LoadBitmaps(bitmaps, QRect(0, 0, 0, 0), QString(), 0, false);
  m_close->SizeToContent();
  m_close->move(width - m_close->width() - 8, 8);
  QObject::connect(m_close, &QAbstractButton::clicked, [this] { OnBnClickedCloseResult(); });
}

void CTabResult::OnDestroy() {
  m_icon = nullptr;
  m_label = m_headline = m_instructions = m_hint = m_helpdesk = nullptr;
  m_tree = nullptr;
  m_close = nullptr;
}

void CTabResult::ReleaseCloseButton() {
  if (m_close != nullptr) {
    m_close->SetState(gui::controls::CCHoverButton::kNormal);
    m_close->update();
  }
}

void CTabResult::ReadMachineOnce() {
  if (m_bMachineRead)
    return;
  m_SerialNr = GetSerialNumber();
  m_Model = GetModel();
  m_bMachineRead = true;
}

// ---- Loading

bool CTabResult::LastResultsAvailable() {
  ScopedComApartment com;
  CCWMIAccess access(CCLibRevision::kNewer);
  return SUCCEEDED(access.ConnectToNamespace("root\\QEVV1")) &&
                 SUCCEEDED(access.ExecuteQuery("SELECT * FROM CKWO_TestInfo "))
             ? true
             : false;
}

HRESULT CTabResult::LoadTestInfoList() {
  if (m_tree != nullptr)
    m_tree->clear();
  return RunBesideWindow([this] { return ReadTestInfoList(); });
}

HRESULT CTabResult::ReadTestInfoList() {
  ScopedComApartment com;
  m_TestInfoList.MakeEmpty();
  const char* query = "SELECT * FROM CKWO_TestInfo WHERE TestName <> 'Krellin' ";
  HRESULT hr = m_TestInfoList.LoadFromWMI(query, kClassTestInfo);
  HRF(hr, "m_TestInfoList.LoadFromWMI(%s)", query);
  return hr;
}

HRESULT CTabResult::WaitForRunningTests() {
  return RunBesideWindow([this] { return WaitForRunningRows(); });
}

HRESULT CTabResult::WaitForRunningRows() {
  auto running = [this] {
    for (std::size_t i = 0; i < m_TestInfoList.size(); ++i) {
      if (m_TestInfoList.at(i).State() == kStateRunning)
        return true;
    }
    return false;
  };
  HRESULT hr = S_OK;
  for (int round = 0; round < 5 && running(); ++round) {
    QThread::msleep(200);
    hr = ReadTestInfoList();
    if (hr != S_OK)
      break;
  }
  return hr;
}

HRESULT CTabResult::Load() {
  gg_trace.Trace(5, "CTabResult::Load", "Enter", "", "");
  TabWaiting* waiting = m_pages != nullptr ? m_pages->waiting.get() : nullptr;
  if (waiting != nullptr) {
    waiting->ShowWaiting(LoadText(60178), LoadText(60179));
    waiting->ShowWindow(true);
  }
  if (m_tree != nullptr)
    m_tree->clear();
  // Everything the page reads comes in beside the window thread; the tree is built after.
  m_suite.reset();
  HRESULT hr = RunBesideWindow([this] {
    // First, on the work's own thread: the machine's readers join COM for their call only when
    // the thread has not joined it yet.
    ReadMachineOnce();
    ScopedComApartment com;
    HRESULT read = ReadTestInfoList();
    if (read == S_OK)
      read = WaitForRunningRows();
    if (read == S_OK) {
      m_suite = ReadSuiteResult();
      m_findingTexts.clear();
      for (std::size_t i = 0; i < m_TestInfoList.size(); ++i) {
        CTestInfo& row = m_TestInfoList.at(i);
        if (row.GetKLNClassGUID().isEmpty())
          m_TestInfoList.GetAndSetTestAreaByToolName(row);
        if (NeedsTheToolsText(row))
          m_findingTexts.insert(i, CTestInfoList::GetFindingText(
                                       row.GetTestName(), static_cast<ULONG>(row.ErrorCode())));
      }
    }
    return read;
  });
  if (hr == S_OK) {
    SyncTestInfoListWithGUI();
    ResetNavigationButtons();
  }
  m_suite.reset();
  m_findingTexts.clear();
  if (hr != S_OK)
    ShowFailureTexts();
  ShowWindow(true);
  if (waiting != nullptr)
    waiting->ShowWindow(false);
  m_bLoaded = true;
  gg_trace.Trace(5, "CTabResult::Load", "Leave", "", "0x%08X", static_cast<unsigned>(hr));
  return hr;
}

void CTabResult::ShowNoResult() {
  if (m_tree != nullptr)
    m_tree->clear();
  m_TestInfoList.MakeEmpty();
  ShowFailureTexts();
  ShowWindow(true);
  if (m_pages != nullptr && m_pages->waiting)
    m_pages->waiting->ShowWindow(false);
  // What the store holds is still the last result: "Last result" reads it anew.
  m_bLoaded = false;
}

void CTabResult::ShowFailureTexts() {
  ShowHeadlineAndHint(m_bCanceled ? 60097 : 60099, m_bCanceled ? 60098 : 60100);
  m_bCanceled = false;
}

void CTabResult::ShowCancelledTexts() {
  ShowHeadlineAndHint(60097, 60098);
}

void CTabResult::ShowHeadlineAndHint(unsigned headline, unsigned hint) {
  if (m_headline == nullptr)
    return;
  m_helpdesk->hide();
  m_instructions->hide();
  m_headline->SetText(LoadText(headline));
  m_hint->SetText(LoadText(hint));
  FitHintHeight();
  ShowIcon(kIconNotTestable);
  m_instructions->SetLink(false);
  m_helpdesk->SetLink(false);
  m_hint->show();
}

void CTabResult::ResetNavigationButtons() {
  if (m_pages == nullptr || !m_pages->navigation)
    return;
  CTabNavigation& bar = *m_pages->navigation;
  for (gui::controls::CCHoverButton* button :
       {&bar.m_btnHome(), &bar.m_btnQuickTest(), &bar.m_btnExtendedTest(),
        &bar.m_btnComputerDetails()}) {
    if (button->State() == gui::controls::CCHoverButton::kNormal)
      continue;
    button->setEnabled(true);
    button->SetPushed(false);
    button->SetState(gui::controls::CCHoverButton::kNormal);
    button->RedrawNow();
  }
}

// ---- The tree

int CTabResult::addIconToImageList(unsigned uiResource) {
  auto it = m_ownIcons.find(uiResource);
  if (it != m_ownIcons.end())
    return *it;
  QPixmap pixmap;
  if (uiResource == kIconNone) {
    // As large as the tools' icons, and clear.
    pixmap = QPixmap(gui::controls::LoadBitmapResource(kIconProblem).size());
    pixmap.fill(Qt::transparent);
  } else {
    pixmap = gui::controls::LoadBitmapResource(static_cast<int>(uiResource));
  }
  m_ClassImageList.push_back(QIcon(pixmap));
  const int index = static_cast<int>(m_ClassImageList.size()) - 1;
  m_ownIcons.insert(uiResource, index);
  return index;
}

void CTabResult::SetItemImage(QTreeWidgetItem* item, int index) {
  item->setData(0, kImageRole, index);
  if (index >= 0 && index < m_ClassImageList.size())
    item->setIcon(0, m_ClassImageList[index]);
}

QTreeWidgetItem* CTabResult::AddChild(QTreeWidgetItem* parent, const QString& text, int image) {
  auto* item = new QTreeWidgetItem(parent, {text});
  SetItemImage(item, image);
  return item;
}

// A link item's children say what the link does; they are data, not lines to show, so the
// item shows no expand arrow and its children stay hidden.
void CTabResult::HideLinkData(QTreeWidgetItem* link_item) {
  link_item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  for (int i = 0; i < link_item->childCount(); ++i)
    link_item->child(i)->setHidden(true);
}

QTreeWidgetItem* CTabResult::CreateParentTree(unsigned nResourceIcon, const QString& sText) {
  auto* group = new QTreeWidgetItem(m_tree, {sText});
  SetItemImage(group, addIconToImageList(nResourceIcon));
  m_tree->SetItemBold(group, true);
  auto* spacer = new QTreeWidgetItem(m_tree, {QString()});
  SetItemImage(spacer, addIconToImageList(kIconSpacer));
  // Space between groups, nothing to select or highlight.
  spacer->setFlags(Qt::NoItemFlags);
  return group;
}

// The hint takes the lines its text needs, descenders included, down to the label above the
// tree; a short text keeps its two-line box.
void CTabResult::FitHintHeight() {
  if (m_hint == nullptr)
    return;
  const QRect place = m_hint->geometry();
  const QFontMetrics metrics(m_hint->LabelFont());
  const QRect wrapped = metrics.boundingRect(QRect(0, 0, place.width(), 1000),
                                             Qt::TextWordWrap, m_hint->GetText());
  const int needed = wrapped.height() + metrics.descent();
  m_hint->setGeometry(place.x(), place.y(), place.width(), std::clamp(needed, 40, 120 - place.y()));
}

void CTabResult::DeleteGroup(QTreeWidgetItem* group) {
  const int index = m_tree->indexOfTopLevelItem(group);
  QTreeWidgetItem* spacer = index >= 0 ? m_tree->topLevelItem(index + 1) : nullptr;
  // Its spacer goes with it: no empty line stands where the group was.
  if (spacer != nullptr && spacer->text(0).isEmpty() && spacer->childCount() == 0)
    delete spacer;
  delete group;
}

bool CTabResult::StringToGUID(const QString& text, GUID* guid) {
  return !text.isEmpty() && SUCCEEDED(CLSIDFromString(text.toStdWString().c_str(), guid));
}

QString CTabResult::GetClassDesc(const GUID& guid) {
  char text[260] = {};
  if (!SetupDiGetClassDescriptionA(&guid, text, sizeof text, nullptr))
    return LoadText(kTextOtherDevices);
  return QString::fromUtf8(text);
}

int CTabResult::GetClassImgIndex(const GUID& guid) {
  const platform::devices::ClassInfo* info = platform::devices::ClassOfGuid(guid);
  if (info == nullptr) {
    gg_trace.Trace(1, "CTabResult::GetClassImgIndex", "Internal", "",
                   "Can't get class image index: %s", "the class is not known");
    return -1;
  }
  const auto& classes = platform::devices::KnownClasses();
  return static_cast<int>(info - classes.data());
}

bool CTabResult::FindDevice(HDEVINFO set, const QString& device_id, SP_DEVINFO_DATA* data) {
  const QByteArray wanted = device_id.toUtf8();
  data->cbSize = sizeof(SP_DEVINFO_DATA);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, data); ++index) {
    char id[260] = {};
    if (!SetupDiGetDeviceInstanceIdA(set, data, id, sizeof id, nullptr)) {
      gg_trace.Trace(1, "CTabResult::FindDevice", "Internal", "",
                     "SetupDiGetDeviceInstanceId(): %u", static_cast<unsigned>(GetLastError()));
      return false;
    }
    if (wanted == id)
      return true;
  }
  return false;
}

QString CTabResult::GetDeviceDesc(const QString& par_DeviceID) {
  const qsizetype slash = par_DeviceID.indexOf(u'\\');
  if (slash < 0) {
    HRF(E_FAIL, "no valid deviceid: %s", par_DeviceID.toUtf8().constData());
    return QString();
  }
  const QByteArray enumerator = par_DeviceID.left(slash).toUtf8();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, enumerator.constData(), nullptr,
                                      DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) {
    gg_trace.Trace(1, "CTabResult::GetDeviceDesc", "Internal", "",
                   "SetupDiGetClassDevs(%s) failed: %u", enumerator.constData(),
                   static_cast<unsigned>(GetLastError()));
    return QString();
  }
  QString result;
  SP_DEVINFO_DATA data{};
  if (FindDevice(set, par_DeviceID, &data)) {
    BYTE buffer[520] = {};
    if (SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_FRIENDLYNAME, nullptr, buffer,
                                          sizeof buffer, nullptr) ||
        SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, nullptr, buffer,
                                          sizeof buffer, nullptr))
      result = QString::fromUtf8(reinterpret_cast<const char*>(buffer));
    else
      result = QStringLiteral("Unknown");
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

QString CTabResult::GetYorbCode() {
  return RunBesideWindow([this] { return ReadSuiteResult(); }).code;
}

CTabResult::SuiteResult CTabResult::ReadSuiteResult() {
  SuiteResult suite;
  ScopedComApartment com;
  CCWMIAccess access(CCLibRevision::kNewer);
  if (FAILED(access.ConnectToNamespace("root\\qevv1")) ||
      FAILED(access.GetClassInstances("CKWO_TestSuite")))
    return suite;
  VARIANT value;
  VariantInit(&value);
  // The class declares Result sint16: it arrives as VT_I2.
  if (SUCCEEDED(access.GetProperty("result", &value)) && value.vt == VT_I2) {
    suite.result = value.iVal;
    VariantClear(&value);
    if (suite.result == 2) {
      if (SUCCEEDED(access.GetProperty("YorbCode", &value)) && value.vt == VT_BSTR &&
          value.bstrVal != nullptr)
        suite.code =
            QString::fromWCharArray(value.bstrVal, SysStringLen(value.bstrVal)).trimmed().toUpper();
      if (suite.code.isEmpty())
        suite.code = LoadText(50004);
    } else if (suite.result == 3) {
      suite.code = LoadText(50004);
    }
  }
  VariantClear(&value);
  return suite;
}

HRESULT CTabResult::SyncTestInfoListWithGUI() {
  if (m_tree == nullptr)
    return S_OK;
  const int failed = m_TestInfoList.GetAmountOfRealFailed();
  // The suite's own result: one without a result code (3) is never shown as a pass.
  const bool prepared = m_suite.has_value();
  const SuiteResult suite =
      prepared ? *m_suite : RunBesideWindow([this] { return ReadSuiteResult(); });
  const QString code = suite.code;
  QTreeWidgetItem* problems = CreateParentTree(kIconProblem, LoadText(60107));
  QTreeWidgetItem* not_testable = CreateParentTree(kIconNotTestable, LoadText(60108));
  QTreeWidgetItem* working = CreateParentTree(kIconWorking, LoadText(60109));
  m_bDeviceProblemShown = false;
  m_bYorbCodeShown = false;
  gg_trace.Trace(4, "CTabResult::SyncTestInfoListWithGUI", "Internal",
                 "m_TestInfoList.size():", "%d", static_cast<int>(m_TestInfoList.size()));

  for (std::size_t i = 0; i < m_TestInfoList.size(); ++i) {
    CTestInfo& row = m_TestInfoList.at(i);
    const QString test_name = row.GetTestName();
    const bool device_check = test_name == QLatin1String(kDeviceCheck);
    // Only a test that finished without a finding works; one that found a problem has it;
    // anything else (stopped, left before its end, without a result) was not tested.
    QTreeWidgetItem* group = not_testable;
    if (row.Result() == kResultFine && row.State() == kStateFinished)
      group = working;
    else if (row.Result() == kResultProblem && !IsNoProblemTool(test_name))
      group = problems;
    // The service's own record of a test program that ended without finishing, or never began.
    const std::optional<ServiceEnding> ending = ServiceEndingOf(row.GetAction());

    QString text;
    int image = -1;
    if (!row.GetKLNClassGUID().isEmpty()) {
      GUID guid{};
      StringToGUID(u'{' + row.GetKLNClassGUID() + u'}', &guid);
      text = GetClassDesc(guid);
      image = GetClassImgIndex(guid);
    } else {
      text = prepared && !row.GetTestArea().isEmpty() ? row.GetTestArea()
             : prepared                               ? QString()
                        : m_TestInfoList.GetAndSetTestAreaByToolName(row);
      // A tool without a test area (one ToolInfo.xml does not describe) has its own name.
      if (text.isEmpty())
        text = row.GetToolName();
      const int icon = GetToolIconIdOfTool(row.GetToolName());
      // A tool without an icon keeps the room of one, so that its text stands in line.
      image = addIconToImageList(icon > 0 ? static_cast<unsigned>(icon) : kIconNone);
    }
    // Stopped: by the user, unless the service ended it (it ended unexpectedly or never began).
    if (row.State() == kStateSkipped && !ending)
      text += SkippedSuffix();
    gg_trace.Trace(4, "CTabResult::SyncTestInfoListWithGUI", "Internal",
                   "Insert item in tree: ", "%s, %d", text.toUtf8().constData(), image);
    QTreeWidgetItem* item = AddChild(group, text, image);
    if (!row.GetKLNClassGUID().isEmpty())
      item->setData(0, kDeviceRole, row.GetKLNDeviceGUID());

    const int error = static_cast<int>(row.ErrorCode());
    const int device_text = GetDeviceErrorTextId(error);
    auto device_line = [&] {
      return QStringLiteral("%1: %2").arg(GetDeviceDesc(row.GetKLNDeviceGUID()),
                                          device_text != 0 ? LoadText(device_text) : QString());
    };
    const int description = addIconToImageList(kIconDescription);
    const int link = addIconToImageList(kIconLink);
    // A description line, a link line whose hidden children are the description again and the
    // marker that says what the link does.
    auto add_link = [&](const QString& description_text, const QString& link_text,
                        const QString& marker) {
      AddChild(item, description_text, description);
      QTreeWidgetItem* link_item = AddChild(item, link_text, link);
      if (!marker.isNull()) {
        QTreeWidgetItem* copy = AddChild(link_item, description_text, description);
        AddChild(copy, marker, -1);
        HideLinkData(link_item);
      }
    };
    bool children = true;
    if (row.Result() == kResultProblem && device_check) {
      add_link(device_line(), LoadText(kTextSolve), QStringLiteral("LINK"));
      m_bDeviceProblemShown = true;
    } else if (row.Result() == kResultProblem && failed != 0 && !IsNoProblemTool(test_name)) {
      AddChild(item, QStringLiteral("YORB-Code: %1, %2: %3").arg(code, LoadText(60105), m_SerialNr),
               description);
      QTreeWidgetItem* link_item = AddChild(item, LoadText(kTextMoreInformation), link);
      AddChild(link_item, QStringLiteral("LINK"), -1);
      HideLinkData(link_item);
      m_bYorbCodeShown = true;
    } else if (row.Result() == kResultNotTestable && device_check &&
               !row.GetKLNClassGUID().isEmpty()) {
      add_link(device_line(),
               device_text != 0 ? LoadText(static_cast<unsigned>(device_text + 1)) : QString(),
               QStringLiteral("LINK"));
    } else if (row.Result() == kResultNotTestable || ending) {
      // Also the device check's own record (no device class): the reason it tested nothing.
      const QString action = error > 0 ? LoadText(static_cast<unsigned>(error + 10000)) : QString();
      QString cause = error > 0 ? LoadText(static_cast<unsigned>(error)) : QString();
      QString help = error > 0 ? LoadText(static_cast<unsigned>(error + 5000)) : QString();
      if (NeedsTheToolsText(row)) {
        const QString own =
            prepared ? m_findingTexts.value(i) : RunBesideWindow([&] {
              ScopedComApartment com;
              return CTestInfoList::GetFindingText(row.GetTestName(), static_cast<ULONG>(error));
            });
        if (!own.isEmpty())
          cause = own;
      }
      // Without a text of its program's own, the service's record says why it tested nothing.
      if (cause.isEmpty() && ending) {
        cause = ending->text;
        help = LoadText(ending->help);
      }
      if (cause.isEmpty() && help.isEmpty()) {
        children = false;
      } else {
        add_link(cause, help, action.isEmpty() ? QString() : QStringLiteral("LINK:") + action);
      }
    } else if (row.Result() == kResultProblem && failed != 0 &&
               test_name == QLatin1String("CdTest")) {
      add_link(LoadText(60218), LoadText(60219), QString());
    } else if (row.Result() == kResultProblem && failed != 0 &&
               test_name == QLatin1String("Cablor")) {
      add_link(LoadText(60233), LoadText(60234), QString());
    } else {
      children = false;
    }
    if (children)
      item->setExpanded(true);
  }

  // A run the suite says is not whole (3) is never a pass. Where errors were found, their code
  // line says that no code could be made from them; where no row tells what was left untested
  // (a tool without any row), the run itself could not be tested to its end: nothing of that
  // calls for the helpdesk.
  if (suite.result == 3 && m_TestInfoList.size() != 0 && problems->childCount() == 0 &&
      not_testable->childCount() == 0) {
    QTreeWidgetItem* item =
        AddChild(not_testable, LoadText(60099), addIconToImageList(kIconNotTestable));
    AddChild(item, LoadText(60100), addIconToImageList(kIconDescription));
    item->setExpanded(true);
  }

  gg_trace.Trace(4, "CTabResult::SyncTestInfoListWithGUI", "Internal", "before DeleteDuplicates",
                 "");
  for (QTreeWidgetItem* group : {problems, not_testable, working})
    DumpTree(group);
  DeleteDuplicates();
  gg_trace.Trace(4, "CTabResult::SyncTestInfoListWithGUI", "Internal", "after DeleteDuplicates",
                 "");
  for (QTreeWidgetItem* group : {problems, not_testable, working})
    DumpTree(group);

  // A run the user cancelled says so, unless a problem was found: never that all is well.
  const bool cancelled_display =
      m_bCanceled && !(problems->childCount() > 0 && (m_bYorbCodeShown || m_bDeviceProblemShown));
  const bool others_empty = problems->childCount() == 0 && not_testable->childCount() == 0;
  if (working->childCount() == 0) {
    DeleteGroup(working);
    working = nullptr;
  } else {
    SortRowItems(working);
    if (others_empty)
      ShowDisplay(Display::kAllWell);
  }
  if (not_testable->childCount() == 0) {
    DeleteGroup(not_testable);
    not_testable = nullptr;
  } else {
    ShowDisplay(Display::kNotTestable);
    SortRowItems(not_testable);
  }
  if (problems->childCount() == 0) {
    DeleteGroup(problems);
    problems = nullptr;
  } else if (m_bYorbCodeShown || m_bDeviceProblemShown) {
    ShowDisplay(m_bYorbCodeShown ? Display::kCode : Display::kDevice);
    SortRowItems(problems);
  }
  if (cancelled_display)
    ShowCancelledTexts();
  for (QTreeWidgetItem* group : {working, problems, not_testable}) {
    if (group != nullptr)
      group->setExpanded(true);
  }
  m_tree->setCurrentItem(nullptr);
  m_tree->scrollToTop();
  return S_OK;
}

void CTabResult::SortRowItems(QTreeWidgetItem* group) {
  // Only the group's own children; theirs keep their order.
  QList<QTreeWidgetItem*> rows = group->takeChildren();
  std::stable_sort(rows.begin(), rows.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    return a->text(0).compare(b->text(0), Qt::CaseInsensitive) < 0;
  });
  group->addChildren(rows);
  for (QTreeWidgetItem* row : rows)
    row->setExpanded(row->childCount() > 0);
}

void CTabResult::DumpTree(QTreeWidgetItem* group) {
  for (int i = 0; i < group->childCount(); ++i)
    gg_trace.Trace(4, "CTabResult::DumpTree", "Internal", "Failed-Item:", "%s",
                   group->child(i)->text(0).toUtf8().constData());
}

void CTabResult::DeleteDuplicates() {
  QTreeWidgetItem* groups[3] = {};
  int found = 0;
  for (int i = 0; i < m_tree->topLevelItemCount() && found < 3; ++i) {
    QTreeWidgetItem* item = m_tree->topLevelItem(i);
    if (!item->text(0).isEmpty())
      groups[found++] = item;
  }
  if (found < 3)
    return;
  QTreeWidgetItem* p = groups[0];
  QTreeWidgetItem* t = groups[1];
  QTreeWidgetItem* w = groups[2];
  const std::pair<QTreeWidgetItem*, QTreeWidgetItem*> pairs[] = {{p, p}, {p, t}, {p, w},
                                                                 {t, t}, {t, w}, {w, w}};
  for (const auto& [source, target] : pairs)
    DeleteDuplicateItem(source, target);
}

void CTabResult::DeleteDuplicateItem(QTreeWidgetItem* source, QTreeWidgetItem* target) {
  const QString suffix = SkippedSuffix();
  const QString other_devices = LoadText(kTextOtherDevices);
  for (int i = 0; i < source->childCount(); ++i) {
    QTreeWidgetItem* x = source->child(i);
    const QString text = x->text(0);
    for (int j = target->childCount() - 1; j >= 0; --j) {
      QTreeWidgetItem* y = target->child(j);
      if (y == x)
        continue;
      const QString other = y->text(0);
      // An entry stands once, in the most severe group it is in; only two devices of a class in
      // one group are two entries.
      const bool same = other == text && text != QLatin1String("LINK") && text != other_devices &&
                        !TwoDevicesOfOneGroup(x, y);
      const bool plain_of_skipped =
          other.size() < text.size() && text.contains(suffix) && text == other + suffix;
      if (same || plain_of_skipped) {
        delete y;
        if (source == target && j < i)
          --i;
      }
    }
  }
}

// ---- Displays

void CTabResult::ShowIcon(unsigned icon) {
  m_nIcon = icon;
  if (m_icon != nullptr)
    m_icon->setPixmap(gui::controls::LoadBitmapResource(static_cast<int>(icon))
                          .scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void CTabResult::ShowDisplay(Display display) {
  if (m_headline == nullptr)
    return;
  // Icon, headline and hint of each display, and which of the two links it shows.
  struct Look {
    unsigned icon, headline, hint;
    bool instructions, helpdesk;
  };
  static constexpr Look kLooks[] = {
      {kIconWorking, 60112, 0, true, false},           // all well
      {kIconNotTestable, 60114, 60115, false, false},  // not testable
      {kIconProblem, 60116, 60104, false, true},       // result code
      {kIconDevice, 60116, 60117, false, false},       // device problem
  };
  const Look& look = kLooks[static_cast<int>(display)];
  ShowIcon(look.icon);
  m_headline->SetText(LoadText(look.headline));
  if (look.hint != 0)
    m_hint->SetText(LoadText(look.hint));
  FitHintHeight();
  m_hint->setVisible(look.hint != 0);
  m_instructions->SetLink(look.instructions);
  m_helpdesk->SetLink(look.helpdesk);
  if (look.helpdesk)
    m_helpdesk->SetText(LoadText(kTextMoreInformation));
  m_helpdesk->setVisible(look.helpdesk);
  if (look.instructions) {
    const QString text = LoadText(60113);
    m_instructions->SetText(text);
    // One line of its font at least: the line's descenders are not cut off where the face's
    // cell is taller than 15 pixels.
    const int line = QFontMetrics(m_instructions->LabelFont()).height();
    m_instructions->setGeometry(text.size() <= 60 ? QRect(66, 80, 480, std::max(15, line))
                                                  : QRect(66, 72, 480, std::max(40, 2 * line)));
  }
  m_instructions->setVisible(look.instructions);
}

// ---- Clicks

void CTabResult::OnTvnSelchangedResulttree() {
  const QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
  if (!selected.isEmpty())
    CheckSelectedItem(selected.first());
  // Cleared so that the same line can be clicked again.
  m_tree->clearSelection();
  m_tree->setCurrentItem(nullptr);
}

void CTabResult::CheckSelectedItem(QTreeWidgetItem* item) {
  if (item == nullptr)
    return;
  const QString query = HomeQuery(m_SerialNr, m_Model);
  const QString text = item->text(0);
  const bool hot = m_tree->HotItem() != nullptr;
  if (text == LoadText(kTextSolve) && hot) {
    OpenHome(QStringLiteral("HTML\\DriverProblem"), query);
  } else if (text == LoadText(kTextMoreInformation) && hot) {
    OnStnClickedHelpdeskLink();
  } else if (text == LoadText(kTextDeviceManager)) {
    StartOpenOrWarn(QStringLiteral("devmgmt.msc"), {}, Window(), LoadText(60101));
  } else if (!text.isEmpty() && hot) {
    const std::optional<LinkAction> action = ParseLinkMarker(m_tree->GetHotLinkText());
    if (!action || !IsAllowedAction(*action))
      return;
    if (action->command == QLatin1String("SHELLEXECUTE")) {
      ShellExecuteCommand(action->argument);
    } else if (action->command == QLatin1String("TABHOME")) {
      OpenHome(action->argument, query);
    } else if (action->command == QLatin1String("REGREAD")) {
      if (std::optional<QString> command = RegistryCommand(action->argument))
        ShellExecuteCommand(*command);
    }
  }
}

void CTabResult::ShellExecuteCommand(const QString& command_line) {
  // Nothing to start (an empty or unreadable registry value) fails as a start that failed.
  const std::function<void()> warn =
      WarningOver(Window(), QStringLiteral("%1 %2").arg(LoadText(60232), command_line));
  if (ShellExecuteCommandLine(command_line, Window() != nullptr ? Window()->window() : nullptr,
                              warn) <= 32)
    warn();
}

void CTabResult::OpenHome(const QString& page, const QString& query) {
  if (m_pages == nullptr || !m_pages->home)
    return;
  TabHome& home = *m_pages->home;
  if (!home.m_bCreated) {
    gui::controls::DialogUnits units(gui::controls::DialogUnits::DialogFont());
    home.Create(m_pages->dialog, units.Rect(kBrowserPagePlace.x, kBrowserPagePlace.y,
                                            kBrowserPagePlace.width, kBrowserPagePlace.height));
  }
  // The pages are named the Windows way; below the installation they are files.
  QString path = page;
  path.replace(u'\\', u'/');
  home.LoadExplorer(path, query, true, false);
  ShowWindow(false);
  home.ShowWindow(true);
  home.m_bFromResult = true;
}

void CTabResult::OnStnClickedHelpdeskLink() {
  OpenHome(QStringLiteral("HTML\\CallHelpdesk"), HelpdeskQuery(GetYorbCode(), m_SerialNr, m_Model));
}

void CTabResult::OnStnClickedSinstructions() {
  if (m_instructions == nullptr || !m_instructions->IsLink())
    return;
  OpenHome(QStringLiteral("HTML\\NoProblemFound01"), HomeQuery(m_SerialNr, m_Model));
}

void CTabResult::OnBnClickedCloseResult() {
  if (m_pages != nullptr && m_pages->navigation)
    m_pages->navigation->PressHome();
}

}  // namespace ostrel
