// The render window on a display (a virtual X server): the program file started from its
// command line with and without -VISIBILITY and without a display, and a run started from the
// dialog; the window is looked at, photographed and closed as the desktop's close button does.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "lumbro/program/CLumbroDlg.h"
#include "lumbro_fixture.h"
#include "platform/wmi_testing.h"
#include "testprog/MessagePresenter.h"
#include "testprog/SharedErrorLog.h"
#include "toolclient/CErrorLog.h"

extern char** environ;

namespace lumbro::program {
namespace {

namespace fs = std::filesystem;
using testing::LumbroTest;

constexpr const char* kRenderWindowTitle = "Direct3D test";

// The test's own connection to the display: it finds the render window among the top-level
// windows, reads its state and picture, and asks it to close as a window manager does.
class Desktop {
 public:
  Desktop() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Desktop() { xcb_disconnect(c_); }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool Connected() const { return xcb_connection_has_error(c_) == 0; }

  std::optional<xcb_window_t> FindWindow(const std::string& title) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
    if (tree == nullptr)
      return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      xcb_get_property_reply_t* name = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256),
          nullptr);
      if (name != nullptr &&
          std::string(static_cast<const char*>(xcb_get_property_value(name)),
                      static_cast<std::size_t>(xcb_get_property_value_length(name))) == title) {
        found = children[i];
      }
      std::free(name);
    }
    std::free(tree);
    return found;
  }

  // False also for a window that is gone.
  bool Viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
  }

  QImage Picture(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    if (geometry == nullptr)
      return {};
    const int width = geometry->width, height = geometry->height;
    std::free(geometry);
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (image == nullptr)
      return {};
    QImage picture(width, height, QImage::Format_RGB32);
    if (xcb_get_image_data_length(image) >= width * height * 4)
      std::memcpy(picture.bits(), xcb_get_image_data(image),
                  static_cast<std::size_t>(width) * height * 4);
    std::free(image);
    return picture;
  }

  // What a window manager sends when the window's close button is pressed.
  void AskToClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }

 private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  xcb_connection_t* c_;
};

// Distinct colours of a picture: a blank window has one.
std::size_t Colours(const QImage& picture) {
  std::set<QRgb> colours;
  for (int y = 0; y < picture.height(); y += 2) {
    for (int x = 0; x < picture.width(); x += 2)
      colours.insert(picture.pixel(x, y) & 0xFFFFFF);
  }
  return colours.size();
}

void SaveScreenshot(const QImage& picture, const std::string& name) {
  QDir().mkpath(LUMBRO_SCREENSHOTS);
  EXPECT_TRUE(picture.save(QString(LUMBRO_SCREENSHOTS "/") + name.c_str()));
}

// The program file as a child process, ended when the test ends, whatever happened.
class Program {
 public:
  Program(const fs::path& file, const std::vector<std::string>& arguments, bool with_display) {
    std::vector<std::string> argv = {file.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    // The display's platform is the program's own choice, as on a desktop.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
          (!with_display &&
           (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0))) {
        continue;
      }
      environment.push_back(entry);
    }
    std::vector<char*> env;
    for (std::string& e : environment)
      env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), env.data()) != 0)
      pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  // Whether it has ended (its status is kept).
  bool Ended() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = status;
    }
    return status_.has_value();
  }
  int ExitCode() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Bounds of a whole program run and of its first frame on a loaded machine.
constexpr int kRunLimitMs = 120000;

class RenderWindow : public LumbroTest {
 protected:
  void SetUp() override {
    LumbroTest::SetUp();
    if (!desktop_.Connected())
      GTEST_SKIP() << "no display";
    if (!CanRender())
      GTEST_SKIP() << "no EGL device to render on";
    RemoveGraphicsCard();
    ASSERT_EQ(platform::testing::CompileMof(LUMBRO_QEVV1_MOF), S_OK);
    fs::copy_file(WENDREL_HELPER_LUMBRO, program_folder() / "Lumbro",
                  fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> SingleTestStates() {
    std::vector<std::string> states;
    for (auto& row : platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTest"))
      states.push_back(row["State"]);
    return states;
  }

  Desktop desktop_;
};

// From its command line the render window is shown with -VISIBILITY and hidden without; without
// a display the run renders off-screen, with no window anywhere. Each run ends by its time.
TEST_F(RenderWindow, CommandLine_ShownWithVisibilityHiddenWithoutAndNoneWithoutADisplay) {
  enum class Seen { kShown, kHidden, kNone };
  struct Case {
    std::vector<std::string> arguments;
    bool display;
    Seen seen;
  };
  for (const Case& c :
       {// Shown long enough for a frame to reach the window also on a loaded machine.
        Case{{"-DX", "-ALL", "-DEFDURATION=20", "-VISIBILITY"}, true, Seen::kShown},
        Case{{"-DX", "-ALL", "-DEFDURATION=3"}, true, Seen::kHidden},
        Case{{"-DX", "-ALL", "-DEFDURATION=3", "-VISIBILITY"}, false, Seen::kNone}}) {
    SCOPED_TRACE(::testing::Message() << c.arguments.back() << (c.display ? "" : ", no display"));
    Program program(program_folder() / "Lumbro", c.arguments, c.display);
    ASSERT_TRUE(program.Started());
    std::optional<xcb_window_t> window;
    bool ever_viewable = false;
    QImage picture;
    // Until the program ends: the window, its state all along and, shown, its picture.
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!window)
            window = desktop_.FindWindow(kRenderWindowTitle);
          if (window && desktop_.Viewable(*window)) {
            ever_viewable = true;
            // The last picture before the run ends, with the frame rate of a whole second.
            const QImage shot = desktop_.Picture(*window);
            if (Colours(shot) >= 16)
              picture = shot;
          }
          return program.Ended();
        },
        kRunLimitMs));
    EXPECT_EQ(program.ExitCode(), 0);
    EXPECT_EQ(window.has_value(), c.seen != Seen::kNone) << "a render window on the display";
    EXPECT_EQ(ever_viewable, c.seen == Seen::kShown);
    if (c.seen == Seen::kShown) {
      EXPECT_GE(Colours(picture), 16u) << "the window shows the cube and its texts";
      SaveScreenshot(picture, "render_window_visibility.png");
    }
    EXPECT_FALSE(desktop_.FindWindow(kRenderWindowTitle)) << "the window goes with its run";
    EXPECT_EQ(SingleTestStates(), std::vector<std::string>{"6"}) << "ended by its time";
  }
}

// The desktop's close button on the render window stops the run at once: the program ends
// long before its minute, its single test stopped.
TEST_F(RenderWindow, CommandLine_ClosingTheWindowStopsTheRun) {
  Program program(program_folder() / "Lumbro", {"-DX", "-ALL", "-DEFDURATION=600", "-VISIBILITY"},
                  true);
  ASSERT_TRUE(program.Started());
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(WaitFor(
      [&] {
        window = desktop_.FindWindow(kRenderWindowTitle);
        return (window && desktop_.Viewable(*window)) || program.Ended();
      },
      kRunLimitMs));
  ASSERT_TRUE(window);
  desktop_.AskToClose(*window);
  ASSERT_TRUE(WaitFor([&] { return program.Ended(); }, kRunLimitMs));
  EXPECT_EQ(program.ExitCode(), 0);
  EXPECT_EQ(SingleTestStates(), std::vector<std::string>{"5"});
}

// A run started from the dialog shows its window; closing it stops the row ("Stopped OK", the
// run's 0xD01) and leaves the dialog for the next start.
TEST_F(RenderWindow, Dialog_ShowsTheWindowAndItsCloseStopsTheRow) {
  CErrorLog error_log;
  error_log.Init("Lumbro", TRUE);
  testprog::SharedErrorLog errors(error_log);
  std::vector<std::string> messages;
  testprog::MessagePresenter presenter(
      [&](const std::string& c, const std::string& t) { messages.push_back(c + ": " + t); });
  LumbroEnvironment env;
  env.handler = &handler_;
  env.records = RecordFactory();
  env.splash_ms = 0;
  env.render_on_screen = true;
  CLumbroDlg dialog(env, handler_, errors, presenter, 0x1000, false, false);
  dialog.OnInitDialog();
  ASSERT_EQ(dialog.RowCount(), 1);
  dialog.Edit(kIdDefaultDuration)->setText("600");
  dialog.Button(kIdStart)->click();
  ASSERT_TRUE(dialog.HasWorker(0));

  std::optional<xcb_window_t> window;
  QImage picture;
  ASSERT_TRUE(WaitFor(
      [&] {
        window = desktop_.FindWindow(kRenderWindowTitle);
        if (window && desktop_.Viewable(*window))
          picture = desktop_.Picture(*window);
        return Colours(picture) >= 16 || !dialog.HasWorker(0);
      },
      kRunLimitMs));
  ASSERT_TRUE(window);
  SaveScreenshot(picture, "render_window_dialog.png");
  desktop_.AskToClose(*window);
  ASSERT_TRUE(WaitFor([&] { return !dialog.HasWorker(0); }, kRunLimitMs));
  EXPECT_EQ(dialog.Cell(0, kStatus), "Stopped OK");
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].states.back(), kStateStopped);
  EXPECT_TRUE(records[0].errors.empty()) << "a close is the user's stop, no finding";
  EXPECT_FALSE(desktop_.FindWindow(kRenderWindowTitle));
  dialog.OnClose();
}

}  // namespace
}  // namespace lumbro::program
