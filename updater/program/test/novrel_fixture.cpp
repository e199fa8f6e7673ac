/*
 * Builds the surroundings of a test: folders, TEMP, COM, a signing key in the registry and a
 * loopback HTTP server, and supplies the helpers that fill them. The Publish functions store an
 * answer under a path; the server's one handler looks the path up and answers by its mode. Test
 * and server threads share the answers and the list of agents under lock_. Slow answers also watch
 * released_, which Release() or TearDown() sets to let them go.
 */
#include "novrel_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/runtime.h"
#include "platform/environment.h"
#include "platform/qt_testing.h"
#include "platform/registry.h"
#include "platform/xml.h"
#include "updater/StagedFile.h"
// Last: the resolver headers it pulls in define names the platform's headers use.
#include "platform/http_server.h"

namespace novrel::testing {

namespace {
// Registered while static objects are initialised, before the tests run. The pointer just gives
// the call a place; GoogleTest owns the environment.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(
    new platform::testing::OffscreenQtEnvironment("novrel_program_test"));
}  // namespace

std::string Digest(const std::string& text) {
  Sha256 hash;
  hash.Update(text.data(), text.size());
  return hash.FinishHex();
}

NovrelTest::NovrelTest() = default;
NovrelTest::~NovrelTest() = default;

void NovrelTest::SetUp() {
  std::filesystem::create_directories(Bin());
  std::filesystem::create_directories(Root() / "platform");
  std::filesystem::create_directories(Temp());
  // copy_file() throws when the target exists, so this relies on a fresh Root() for each test.
  for (const char* program : {WENDREL_HELPER_REG, WENDREL_HELPER_REGSVR}) {
    std::filesystem::path from(program);
    std::filesystem::copy_file(from, Root() / "platform" / from.filename());
  }
  previous_temp_ = platform::GetEnvironment("TEMP");
  platform::SetEnvironment("TEMP", Temp().string());
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  com_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK;
  Program().folder = Bin().string();
  Program().messages = messages_;
  ASSERT_TRUE(MakeKeyPair(key_));
  InstallKey(key_.public_hex);
  server_ = std::make_unique<platform::testing::LoopbackHttpServer>();
  server_->server().Get(
      R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> hold(lock_);
        agents_.push_back(request.get_header_value("User-Agent"));
        auto it = answers_.find(request.path);
        if (it == answers_.end()) {
          response.status = 404;
          return;
        }
        response.status = it->second.status;
        // The content providers below run after this handler has returned and released lock_, when
        // a new Publish() may have replaced the answer. They therefore share a copy of the body
        // and take pace_ms by value rather than through `it`.
        auto body = std::make_shared<std::string>(it->second.body);
        switch (it->second.mode) {
          case Mode::kPlain:
            response.set_content(*body, "application/octet-stream");
            return;
          case Mode::kRedirect:
            response.set_redirect(*body);
            return;
          case Mode::kHalting:
            // Sends up to 16384 bytes at a time until half is out, then holds back. With 100000
            // bytes the pieces at 0, 16384, 32768 and 49152 go out, and the one at 65536 waits for
            // Release(), or about 10 seconds. After a release the body runs on to its end.
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                  for (int i = 0; i < 1000 && offset >= body->size() / 2 && !released_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  std::size_t n = std::min<std::size_t>(16384, body->size() - offset);
                  sink.write(body->data() + offset, n);
                  return true;
                });
            return;
          case Mode::kTrickling:
            // Four bytes a second, the first four at once: the transfer keeps moving, but a
            // 12-byte body takes two seconds.
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                  if (offset > 0 && !Pause(1000))
                    return false;
                  std::size_t n = std::min<std::size_t>(4, body->size() - offset);
                  return sink.write(body->data() + offset, n);
                });
            return;
          case Mode::kPaced:
            // At most eight pieces, their size rounded up: 100 bytes go as seven pieces of 13 and
            // one of 9, with a pause before each, the first included.
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body, pause = it->second.pace_ms](size_t offset, size_t,
                                                         httplib::DataSink& sink) {
                  if (!Pause(pause))
                    return false;
                  std::size_t piece = (body->size() + 7) / 8;
                  std::size_t n = std::min<std::size_t>(piece, body->size() - offset);
                  return sink.write(body->data() + offset, n);
                });
            return;
          case Mode::kEndless:
            // Chunked, so no length is announced and the client has to stop by a bound of its own.
            response.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                  static const std::string block(65536, 'e');
                  // Bounded all the same, should a client never hang up.
                  if (released_ || offset >= (std::size_t{1} << 30) ||
                      !sink.write(block.data(), block.size()))
                    return false;
                  endless_sent_ += block.size();
                  return true;
                });
            return;
        }
      });
}

// Sleeps in steps of 10 ms so that a release is noticed soon, and returns false once it came. What
// does not fill a step is dropped: 125 gives 12 steps, 120 ms.
bool NovrelTest::Pause(int ms) const {
  for (int i = 0; i < ms / 10; ++i) {
    if (released_)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !released_;
}

void NovrelTest::TearDown() {
  // Set before the server goes, so that answers still held back end now instead of using up their
  // time while it is taken down.
  released_ = true;
  server_.reset();
  // The machine root goes after the test: nothing may go on making temporary files there.
  if (previous_temp_)
    platform::SetEnvironment("TEMP", *previous_temp_);
  else
    platform::SetEnvironment("TEMP", std::nullopt);
  Program().messages = std::make_shared<MessagePresenter>();
  if (com_)
    CoUninitialize();
}

std::filesystem::path NovrelTest::Downloads() const {
  // "Novrel-<uid>", or the folder of a random name beside it where that one was someone else's.
  const std::string stem = "Novrel-" + std::to_string(::geteuid());
  std::filesystem::path found = Temp() / stem;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Temp(), ec)) {
    struct stat st {};
    const std::string name = entry.path().filename().string();
    // The dash after the id matters: for user 1000, Novrel-1000-ab fits and Novrel-10001 does not.
    // lstat() does not follow links, so a link under such a name is not taken for the folder.
    if (name.rfind(stem + "-", 0) == 0 && ::lstat(entry.path().c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      found = entry.path();
  }
  return found;
}

void NovrelTest::Publish(const std::string& path, const std::string& body, int status) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{status, body};
}

void NovrelTest::PublishHalting(const std::string& path, const std::string& body) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{200, body, Mode::kHalting};
}

void NovrelTest::PublishRedirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{302, location, Mode::kRedirect};
}

void NovrelTest::PublishTrickling(const std::string& path, const std::string& body) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{200, body, Mode::kTrickling};
}

void NovrelTest::PublishPaced(const std::string& path, const std::string& body, int ms) {
  std::lock_guard<std::mutex> hold(lock_);
  // The total time is split over eight pieces: 800 ms give 100 before each. Below 80 ms the share
  // falls under the 10 ms step of Pause(), and nothing is waited.
  answers_[path] = Answer{200, body, Mode::kPaced, ms / 8};
}

void NovrelTest::SetSetting(const char* name, DWORD value) {
  platform::registry::Key root, key;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
            ERROR_SUCCESS);
  ASSERT_EQ(root.Create(kKeyRegistryPath, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(name, value), ERROR_SUCCESS);
}

void NovrelTest::PublishEndless(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  answers_[path] = Answer{200, "", Mode::kEndless};
}

std::vector<std::string> NovrelTest::Agents() {
  std::lock_guard<std::mutex> hold(lock_);
  return agents_;
}

// Held answers then go two ways: halting bodies run on to their end, while trickling, paced and
// endless ones break off.
void NovrelTest::Release() {
  released_ = true;
}

std::string NovrelTest::Url(const std::string& path) const {
  return server_->Url(path);
}

void NovrelTest::PublishSigned(const std::string& path, const std::string& body) {
  Publish(path, body);
  Publish(path + kSignatureSuffix, Sign(body, key_.secret_hex) + "\n");
}

void NovrelTest::InstallKey(const std::string& public_hex) {
  using platform::registry::Key;
  Key root, key;
  ASSERT_EQ(Key::OpenRoot(platform::registry::Root::LocalMachine, root), ERROR_SUCCESS);
  ASSERT_EQ(root.Create(kKeyRegistryPath, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  // An empty text removes the value instead of storing an empty one. The test's own key pair is
  // not touched, and PublishSigned() goes on signing with it.
  if (public_hex.empty())
    key.DeleteValue(kKeyRegistryValue);
  else
    ASSERT_EQ(key.SetString(kKeyRegistryValue, public_hex), ERROR_SUCCESS);
}

void NovrelTest::WriteFile(const std::filesystem::path& path, const std::string& text) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing file reads as an empty text, the same as an empty one.
std::string NovrelTest::ReadFile(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `version` is that of the description's own entry, which comes first, so a reader looking for
// another has to step past it. `entries` and `variables` go in as raw XML.
std::string NovrelTest::Description(const std::string& version, const std::string& entries,
                                    const std::string& variables) const {
  return "<?xml version=\"1.0\"?>\n<OnlineUpdateConfig>\n  <Variables>\n"
         "    <Variable Name=\"Server\" Value=\"" +
         Url("/") + "\"/>\n" + variables +
         "  </Variables>\n  <UpdateFiles ServerPath=\"$Server$/updates\">\n"
         "    <UpdateFile Name=\"Novrel.xml\" Version=\"" +
         version + "\" Type=\"VersionFile\" ClientPath=\"" + Bin().string() + "\"/>\n" + entries +
         "  </UpdateFiles>\n</OnlineUpdateConfig>\n";
}

}  // namespace novrel::testing
