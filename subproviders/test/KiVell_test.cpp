// KiVell, the subprovider of CKWO_TestSuiteConfig, with a test suite configuration handler of
// the tests' own registered in this process: the rows numbered once and kept, a fill that fails
// not kept, Select and Unselect on the cached row and in the handler, each caller's own rows,
// and the class methods.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cclib/IComponentInit.h"
#include "module_fixture.h"
#include "platform/com/bstr.h"
#include "platform/com/runtime.h"
#include "subproviders/CInstanceCache.h"
#include "subproviders/Identities.h"
#include "zovell/ITestSuiteConfig.h"

namespace subproviders_test {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;

// Wide text, since the German rows hold an umlaut; the other structs keep UTF-8 and are converted
// when handed out.
struct LangRow {
  std::wstring area, description, lang;
};
// Name, level, cycles and selection stand once per tool and are repeated in each of its language
// rows, so a tool with two languages yields two instances.
struct Tool {
  std::string name, level;
  ULONG cycles;
  bool selected;
  std::vector<LangRow> rows;
};
struct SuiteFile {
  std::string file, suite, type;
  std::vector<Tool> tools;
};

// A suite configuration handler walked by three nested cursors: file, then tool, then language
// row. Stepping an outer cursor does not rewind the inner ones, so the caller has to reset the
// tool list for each file and the language data for each tool. Calls that matter to the tests are
// logged as text, in the order they arrive.
class FakeTestSuiteConfig : public ITestSuiteConfig, public IComponentInit {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestSuiteConfig>,
                                                 platform::com::Entry<IDispatch, ITestSuiteConfig>,
                                                 platform::com::Entry<IComponentInit>>;

  // Guards the two logs, calls and callers; the cursors of the walk are not under it.
  std::mutex mutex;
  std::vector<SuiteFile> files;
  std::vector<std::string> calls;
  // The walks and the selection changes, each as "<uid of the caller>:<call>".
  std::vector<std::string> callers;
  // Counted over the whole walk, not per tool. With two languages a tool, 3 is the second row of
  // the second tool. The default -1 matches no row.
  int fail_lang_row = -1;  // the walk's row (from 0) whose GetNextLangData fails
  HRESULT answer = S_OK;   // of Start, Stop, Pause, Resume, IsRunning, Select, Unselect
  VARIANT_BOOL running = 1;

  // Returns a copy made under the lock, so a test can compare it at leisure.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Empties calls but not callers.
  void Clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }

  // Reports success and leaves no entry, so the expected call lists below need not mention it.
  HRESULT Initialize(BSTR, BSTR, BSTR, SHORT* ok) override {
    *ok = 1;
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT ResetConfigFileList() override {
    Record("ResetConfigFileList", true);
    // The cursor stands before the first file, since GetNextConfigFile steps first and looks
    // afterwards. The same holds for the tool and row cursors.
    file_ = -1;
    // Starts the count behind fail_lang_row afresh, so the same row fails in each walk until the
    // field is changed.
    walked_rows_ = 0;
    return S_OK;
  }
  // S_FALSE still comes with a valid file and the flag set; it tells the caller that the rows are
  // usable but not complete.
  HRESULT GetNextConfigFile(VARIANT_BOOL* more) override {
    ++file_;
    *more = file_ < static_cast<int>(files.size()) ? 1 : 0;
    // An unreadable file passed over on the way to the first.
    return file_ == 0 && skip_unreadable ? S_FALSE : S_OK;
  }
  HRESULT ResetToolList() override {
    tool_ = -1;
    return S_OK;
  }
  // Needs a current file: the index is used unchecked, so GetNextConfigFile must have answered
  // with a row before.
  HRESULT GetNextTool(VARIANT_BOOL* more) override {
    ++tool_;
    *more = tool_ < static_cast<int>(files[file_].tools.size()) ? 1 : 0;
    return S_OK;
  }
  HRESULT ResetLangData() override {
    row_ = -1;
    return S_OK;
  }
  // Steps and reads in one call, unlike the file and tool cursors. Both outer cursors must stand
  // on an element. After the last row it sets only the flag and leaves the other out parameters
  // untouched.
  HRESULT GetNextLangData(BSTR* file, BSTR* suite, BSTR* type, BSTR* tool, BSTR* level,
                          ULONG* cycles, VARIANT_BOOL* selected, BSTR* area, BSTR* description,
                          BSTR* lang, VARIANT_BOOL* more) override {
    const SuiteFile& f = files[file_];
    const Tool& t = f.tools[tool_];
    ++row_;
    if (row_ >= static_cast<int>(t.rows.size())) {
      *more = 0;
      return S_OK;
    }
    // Compared before it is raised, so the first row of the walk is 0. The call that finds the end
    // of a tool has returned by now and is not counted.
    if (walked_rows_++ == fail_lang_row)
      return zovell::kNotLoadable;
    const LangRow& r = t.rows[row_];
    *file = platform::com::BstrFromUtf8(f.file);
    *suite = platform::com::BstrFromUtf8(f.suite);
    *type = platform::com::BstrFromUtf8(f.type);
    *tool = platform::com::BstrFromUtf8(t.name);
    *level = platform::com::BstrFromUtf8(t.level);
    *cycles = t.cycles;
    *selected = t.selected ? 1 : 0;
    *area = platform::com::BstrFromWide(r.area);
    *description = platform::com::BstrFromWide(r.description);
    *lang = platform::com::BstrFromWide(r.lang);
    *more = 1;
    return S_OK;
  }
  // Logs the number that the subprovider gives to the current row; this is how the tests see the
  // numbering from the handler's side.
  HRESULT SetID(ULONG id, VARIANT_BOOL* ok) override {
    Record("SetID(" + std::to_string(id) + ")");
    *ok = 1;
    return S_OK;
  }
  // Logged before the answer is given, so failing calls show too. The tool's selected field stays
  // as it is, so a changed Selected in a test comes from the subprovider's own cached row.
  HRESULT Select(ULONG id, BSTR file) override {
    Record("Select(" + std::to_string(id) + "," + platform::com::Utf8FromBstr(file) + ")", true);
    return answer;
  }
  HRESULT Unselect(ULONG id, BSTR file) override {
    Record("Unselect(" + std::to_string(id) + "," + platform::com::Utf8FromBstr(file) + ")", true);
    return answer;
  }
  HRESULT SaveConfigFile() override {
    Record("SaveConfigFile");
    return S_OK;
  }
  HRESULT Start(BSTR file, BSTR suite) override {
    Record("Start(" + platform::com::Utf8FromBstr(file) + "," + platform::com::Utf8FromBstr(suite) +
           ")");
    return answer;
  }
  // The comma operator discards the void result of Record and returns the answer, which keeps the
  // log entry and the return in one statement.
  HRESULT Stop() override { return Record("Stop"), answer; }
  HRESULT Pause() override { return Record("Pause"), answer; }
  HRESULT Resume() override { return Record("Resume"), answer; }
  HRESULT IsRunning(VARIANT_BOOL* running_now) override {
    Record("IsRunning");
    // A failure leaves the out parameter unset, so the subprovider has to settle on a value for
    // IsRunning itself.
    if (FAILED(answer))
      return answer;
    *running_now = running;
    return answer;
  }

 private:
  void Record(std::string call, bool with_caller = false) {
    std::lock_guard lock(mutex);
    // The text is copied into callers first, because the line after this block moves it away.
    if (with_caller)
      callers.push_back(std::to_string(subproviders::CallingUser()) + ":" + call);
    calls.push_back(std::move(call));
  }
  // walked_rows_ runs on over tools and files, while row_ starts again with each tool.
  int file_ = -1, tool_ = -1, row_ = -1, walked_rows_ = 0;

 public:
  // Makes the step to the first file answer S_FALSE; later files are not affected.
  bool skip_unreadable = false;
};

// Two language rows for each tool, so three tools make six rows a file. German comes first, which
// gives it the odd IDs.
Tool MakeTool(const std::string& name) {
  return {name,
          "QUICK",
          1,
          false,
          {{L"Speicher", L"Prüft den Speicher", L"DEU"}, {L"Memory", L"Tests memory", L"ENU"}}};
}

// Sets up two suite files of three tools each, twelve rows in all, and makes the subprovider over
// them. No row is read yet, so a test can still change files, answers or the selection before its
// first request.
class SubproviderKiVellTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure())
      return;
    RegisterModule(WENDREL_HELPER_KIVELL);
    WriteFeatureList("KiVell.so", {{"ZoVell", zovell::kProgId, zovell::kViProgId}});
    ComObject<FakeTestSuiteConfig>* handler = nullptr;
    ASSERT_EQ(ComObject<FakeTestSuiteConfig>::CreateObject(&handler), S_OK);
    handler_.Attach(handler);
    handler_->files = {{"Quick.xml",
                        "Quick",
                        "SERIAL",
                        {MakeTool("Dravik"), MakeTool("Numbrel"), MakeTool("Platvo")}},
                       {"Extended.xml",
                        "Extended",
                        "PARALLEL",
                        {MakeTool("Dravik"), MakeTool("Rotavo"), MakeTool("Lumbro")}}};
    // Registered in the local server context, where the KiTrop and KiGant handlers use the
    // in-process one. The object itself lives in the test process all the same.
    RegisterObject(static_cast<ITestSuiteConfig*>(handler_.Get()), CLSID_TestSuiteConfig,
                   zovell::kProgId, zovell::kViProgId, CLSCTX_LOCAL_SERVER);
    subprovider_ = MakeSubprovider(subproviders::CLSID_KiVellImpl);
    ASSERT_TRUE(subprovider_);
  }
  void TearDown() override {
    subprovider_.Reset();
    handler_.Reset();
    ModuleTest::TearDown();
  }

  CallResult Rows() { return Enumerate(subprovider_.Get(), "CKWO_TestSuiteConfig"); }
  // Gives -99999 unless exactly one object came back; that equals neither VARIANT_TRUE, which is
  // -1, nor VARIANT_FALSE, which is 0.
  static LONG ReturnValue(const CallResult& r) {
    return r.objects.size() == 1 ? IntOf(r.objects[0].Get(), "ReturnValue") : -99999;
  }

  ComPtr<ComObject<FakeTestSuiteConfig>> handler_;
  ComPtr<IWbemServices> subprovider_;
};

// The IDs are checked on both sides: in the instances returned, and in the SetID calls by which
// the handler learns them.
TEST_F(SubproviderKiVellTest, Rows_NumberedInTheOrderFileToolLanguage) {
  CallResult r = Rows();
  EXPECT_EQ(r.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  ASSERT_EQ(r.objects.size(), 12u);
  for (std::size_t i = 0; i < r.objects.size(); ++i)
    EXPECT_EQ(IntOf(r.objects[i].Get(), "ID"), static_cast<LONG>(i + 1));
  // Index 4 is ID 5. Dravik takes the IDs 1 and 2, Numbrel 3 and 4, so 5 is the German row of
  // Platvo.
  IWbemClassObject* row5 = r.objects[4].Get();
  EXPECT_EQ(TextOf(row5, "ConfigFile"), "Quick.xml");
  EXPECT_EQ(TextOf(row5, "TestSuite"), "Quick");
  EXPECT_EQ(TextOf(row5, "RunType"), "SERIAL");
  EXPECT_EQ(TextOf(row5, "ToolName"), "Platvo");
  EXPECT_EQ(TextOf(row5, "Level"), "QUICK");
  EXPECT_EQ(IntOf(row5, "Cycles"), 1);
  EXPECT_EQ(IntOf(row5, "Selected"), VARIANT_FALSE);
  EXPECT_EQ(TextOf(row5, "TestArea"), "Speicher");
  EXPECT_EQ(TextOf(row5, "Description"), "Prüft den Speicher");
  EXPECT_EQ(TextOf(row5, "Lang"), "DEU");
  EXPECT_EQ(TextOf(r.objects[11].Get(), "ConfigFile"), "Extended.xml");

  // One walk, twelve SetID calls and a save after the last row of each file, that is after 6 and
  // 12: fifteen entries.
  std::vector<std::string> expected = {"ResetConfigFileList"};
  for (int id = 1; id <= 12; ++id) {
    expected.push_back("SetID(" + std::to_string(id) + ")");
    if (id == 6 || id == 12)
      expected.push_back("SaveConfigFile");
  }
  EXPECT_EQ(handler_->Calls(), expected);

  // Kept for the life of the object: a changed suite file does not show.
  handler_->files.pop_back();
  EXPECT_EQ(Rows().objects.size(), 12u);
  EXPECT_EQ(GetObjectOf(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=12").objects.size(), 1u);
  // No entry was added by the enumeration and the read by path, so both were served from the kept
  // rows.
  EXPECT_EQ(handler_->Calls().size(), expected.size());
}

TEST_F(SubproviderKiVellTest, Fill_NoFileAsksAgainAndAFailedFillIsNotKept) {
  std::vector<SuiteFile> files = handler_->files;
  handler_->files.clear();
  // Having no files is a good answer with no rows, but it is not kept: the files put back next are
  // found.
  EXPECT_EQ(Rows().statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  handler_->files = files;
  // Fails at the fourth row, when three rows have already been read; none of them may survive into
  // the next request.
  handler_->fail_lang_row = 3;
  CallResult failed = Rows();
  EXPECT_EQ(failed.statuses, std::vector<HRESULT>{WBEM_E_FAILED});
  // A fill that fails: the instance is not found.
  EXPECT_EQ(GetObjectOf(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=1").statuses,
            std::vector<HRESULT>{WBEM_E_NOT_FOUND});
  handler_->fail_lang_row = -1;
  EXPECT_EQ(Rows().objects.size(), 12u);
  int resets = 0;
  // Adds one for each matching entry, as true counts as 1.
  for (const std::string& call : handler_->Calls())
    resets += call == "ResetConfigFileList";
  // One walk each for the empty list, the failed enumeration, the read by path that failed again,
  // and the good fill.
  EXPECT_EQ(resets, 4);
}

// A fill that passed over an unreadable suite file is read again at the next request, until a
// fill reads every file; then the rows are kept.
TEST_F(SubproviderKiVellTest, Fill_ThatPassedOverAnUnreadableFileIsReadAgain) {
  // The rows of the readable files are still delivered, so the count alone does not show the
  // difference; the number of walks does.
  handler_->skip_unreadable = true;
  EXPECT_EQ(Rows().objects.size(), 12u);
  handler_->skip_unreadable = false;
  EXPECT_EQ(Rows().objects.size(), 12u);
  EXPECT_EQ(Rows().objects.size(), 12u);
  int resets = 0;
  for (const std::string& call : handler_->Calls())
    resets += call == "ResetConfigFileList";
  // The first walk was incomplete and so is repeated by the second request. That one is complete,
  // and the third request is answered without a walk.
  EXPECT_EQ(resets, 2);
}

TEST_F(SubproviderKiVellTest, SelectAndUnselect_ChangeTheRowAndTheHandler) {
  // Fills the cache first, so that after Clear the log holds just what the methods cause.
  ASSERT_EQ(Rows().objects.size(), 12u);
  handler_->Clear();
  CallResult selected = ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=5", "Select");
  EXPECT_EQ(selected.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(ReturnValue(selected), VARIANT_TRUE);
  // The handler gets the ID together with the ConfigFile of the row, taken from the cached
  // instance.
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"Select(5,Quick.xml)"});
  CallResult rows = Rows();
  EXPECT_EQ(IntOf(rows.objects[4].Get(), "Selected"), VARIANT_TRUE);
  // IDs 5 and 6 are the two languages of Platvo, and the selection goes by row, not by tool.
  EXPECT_EQ(IntOf(rows.objects[5].Get(), "Selected"), VARIANT_FALSE) << "its other language";

  // From here the handler refuses. The method then reports VARIANT_FALSE, though the row has
  // changed. The lower-case name also shows that methods are found without regard to case.
  handler_->answer = zovell::kNotFound;
  EXPECT_EQ(ReturnValue(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=5", "unselect")),
            VARIANT_FALSE);
  EXPECT_EQ(IntOf(Rows().objects[4].Get(), "Selected"), VARIANT_FALSE)
      << "the cached row keeps its change when the handler fails";
  // An ID beyond the twelve rows fails the call itself, so there is no ReturnValue to look at.
  EXPECT_EQ(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=99", "Select").returned,
            WBEM_E_NOT_FOUND);
}

// Each caller reads the rows of its own selection, which the handler keeps in that caller's own
// working copies: a member's Unselect changes the member's rows (its walk and its change reach
// the handler as the member), never root's, though root read the rows first; root's change
// never reaches the member's rows; and so it stays while the two go on at once.
TEST_F(SubproviderKiVellTest, Selection_EachCallerReadsItsOwnRows) {
  constexpr uid_t kMember = 4242;
  // Rows start out selected here, so that an Unselect by one user can be told from the untouched
  // state of the other.
  for (SuiteFile& file : handler_->files) {
    for (Tool& tool : file.tools)
      tool.selected = true;
  }
  // Reads one row anew by its path as the current caller; -99999 stands for a row that was not
  // returned.
  auto selected = [&](const char* path) {
    CallResult r = GetObjectOf(subprovider_.Get(), path);
    return r.objects.size() == 1 ? IntOf(r.objects[0].Get(), "Selected") : -99999;
  };
  {
    // The context holds for the calls made inside the block, which is why each change of user has
    // a block of its own.
    platform::com::ScopedCallContext as_root(CallerOf(0));
    ASSERT_EQ(Rows().objects.size(), 12u);
  }
  {
    platform::com::ScopedCallContext as_member(CallerOf(kMember));
    // The member's first request is a method call, not an enumeration, so the walk for the
    // member's rows is made on its way.
    EXPECT_EQ(ReturnValue(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=5", "Unselect")),
              VARIANT_TRUE);
    EXPECT_EQ(selected("CKWO_TestSuiteConfig.ID=5"), VARIANT_FALSE);
  }
  {
    platform::com::ScopedCallContext as_root(CallerOf(0));
    EXPECT_EQ(selected("CKWO_TestSuiteConfig.ID=5"), VARIANT_TRUE) << "the member's selection";
    EXPECT_EQ(IntOf(Rows().objects[4].Get(), "Selected"), VARIANT_TRUE);
    // A change in the other direction, on another row, so that the two selections now differ in
    // both.
    EXPECT_EQ(ReturnValue(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=1", "Unselect")),
              VARIANT_TRUE);
  }
  {
    platform::com::ScopedCallContext as_member(CallerOf(kMember));
    EXPECT_EQ(selected("CKWO_TestSuiteConfig.ID=1"), VARIANT_TRUE) << "root's selection";
    EXPECT_EQ(selected("CKWO_TestSuiteConfig.ID=5"), VARIANT_FALSE);
  }
  const std::string member = std::to_string(kMember);
  // One walk for each user and one entry for each change. The later reads caused no walk. SetID
  // and SaveConfigFile are absent because they are recorded without the caller.
  EXPECT_EQ(handler_->callers, (std::vector<std::string>{
                                   "0:ResetConfigFileList", member + ":ResetConfigFileList",
                                   member + ":Unselect(5,Quick.xml)", "0:Unselect(1,Quick.xml)"}));

  // The member changes the row over and over while root reads it.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  // COM and the call context belong to a thread, so the new thread enters COM and sets its caller
  // itself. The inner block ends the context before COM is left.
  std::thread changer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      platform::com::ScopedCallContext as_member(CallerOf(kMember));
      // Even rounds select and odd ones unselect, so the row changes each time; the last round,
      // 39, leaves it unselected as before.
      for (int round = 0; round < 40; ++round) {
        ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig.ID=5",
                   round % 2 ? "Unselect" : "Select");
      }
    }
    done = true;
    CoUninitialize();
  });
  {
    platform::com::ScopedCallContext as_root(CallerOf(0));
    // Goes on until the changer is done and at least 40 reads were made, so a fast changer cannot
    // leave the test without reads.
    while (!done || reads < 40) {
      ++reads;
      // Root has changed row 1 but not row 5, so any other value here would have come from the
      // member.
      if (selected("CKWO_TestSuiteConfig.ID=5") != VARIANT_TRUE)
        ++wrong;
    }
  }
  changer.join();
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads of root's row";
}

TEST_F(SubproviderKiVellTest, ClassMethods_PassOnAndReportTheHandlersAnswer) {
  // Builds the in-parameters of Start with or without TestSuite. The path names the class, not an
  // instance, as Start does not belong to one row.
  auto start = [this](bool with_suite) {
    std::vector<std::pair<const char*, platform::com::ComVariant>> in = {
        {"ConfigFile", Text("Quick.xml")}};
    if (with_suite)
      in.emplace_back("TestSuite", Text("Quick"));
    return ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", "Start",
                      Parameters("CKWO_TestSuiteConfig", "Start", in).Get());
  };
  // A missing parameter fails the call itself: the sink gets no status and the handler is not
  // reached.
  CallResult missing = start(false);
  EXPECT_TRUE(FAILED(missing.returned));
  EXPECT_TRUE(missing.statuses.empty());
  EXPECT_TRUE(handler_->Calls().empty());
  EXPECT_EQ(ReturnValue(start(true)), VARIANT_TRUE);
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"Start(Quick.xml,Quick)"});

  struct Case {
    HRESULT answer;
    LONG return_value;
  };
  // S_FALSE is in the list because it is a success code and still has to be reported as
  // VARIANT_FALSE; just S_OK gives VARIANT_TRUE.
  for (const Case& c : {Case{S_OK, VARIANT_TRUE}, Case{S_FALSE, VARIANT_FALSE},
                        Case{zovell::kNotFound, VARIANT_FALSE}}) {
    handler_->answer = c.answer;
    for (const char* method : {"Pause", "Resume", "Stop"}) {
      EXPECT_EQ(ReturnValue(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", method)),
                c.return_value)
          << method << " " << c.answer;
    }
  }

  // ReturnValue tells whether the question was answered, IsRunning what the answer was. An idle
  // suite therefore gives VARIANT_TRUE and VARIANT_FALSE.
  handler_->answer = S_OK;
  handler_->running = 0;
  CallResult idle = ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", "isrunning");
  ASSERT_EQ(idle.objects.size(), 1u);
  EXPECT_EQ(IntOf(idle.objects[0].Get(), "IsRunning"), VARIANT_FALSE);
  EXPECT_EQ(IntOf(idle.objects[0].Get(), "ReturnValue"), VARIANT_TRUE);
  handler_->answer = E_FAIL;
  CallResult failing = ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", "IsRunning");
  ASSERT_EQ(failing.objects.size(), 1u);
  EXPECT_EQ(IntOf(failing.objects[0].Get(), "IsRunning"), VARIANT_TRUE)
      << "a handler that cannot tell counts as running";
  EXPECT_EQ(IntOf(failing.objects[0].Get(), "ReturnValue"), VARIANT_FALSE);
  EXPECT_EQ(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", "Explode").returned,
            WBEM_E_NOT_SUPPORTED);
}

// The fake stays registered throughout, so the second attempt reaches the same object and both
// attempts stand in one log.
TEST_F(SubproviderKiVellTest, HandlerGone_TheCallIsMadeOnceMoreOnANewHandler) {
  // Its process has gone: every call on the proxy finds it disconnected.
  handler_->answer = RPC_E_DISCONNECTED;
  EXPECT_EQ(ReturnValue(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", "Stop")),
            VARIANT_FALSE);
  EXPECT_EQ(handler_->Calls(), (std::vector<std::string>{"Stop", "Stop"}))
      << "made again once, and no more";
  // The same subprovider works again as soon as the handler answers; two failed attempts do not
  // make it give up.
  handler_->answer = S_OK;
  EXPECT_EQ(ReturnValue(ExecMethod(subprovider_.Get(), "CKWO_TestSuiteConfig", "Stop")),
            VARIANT_TRUE);
}

}  // namespace
}  // namespace subproviders_test
