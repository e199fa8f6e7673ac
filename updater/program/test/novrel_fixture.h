// The fixture of the updater's tests: a machine root with an installation tree (Bin with
// "Novrel.xml", platform with reg and regsvr), a private temporary folder, the document classes
// registered, a loopback update server that serves what a test publishes, and a signing key.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/types.h"
#include "updater/Program.h"
#include "updater/signature.h"

namespace platform::testing {
class LoopbackHttpServer;
}

namespace novrel::testing {

class RecordingMessages : public MessagePresenter {
 public:
  void Inform(const std::string& text, const std::string&) override { texts.push_back(text); }
  bool AskRetry(const std::string& text, const std::string&) override {
    texts.push_back(text);
    return retry;
  }
  std::vector<std::string> texts;
  bool retry = false;
};

class NovrelTest : public platform::testing::MachineRootTest {
 protected:
  NovrelTest();
  ~NovrelTest() override;
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path Root() const { return machine_root() / "WendrelRoot"; }
  std::filesystem::path Bin() const { return Root() / "Bin"; }
  std::filesystem::path Temp() const { return machine_root() / "temp"; }
  // The private download folder the updater uses with this TEMP ("Novrel-<uid>", or the one of
  // a random name beside it).
  std::filesystem::path Downloads() const;

  // What the server answers for `path` ("/updates/Novrel.xml").
  void Publish(const std::string& path, const std::string& body, int status = 200);
  // The same, with the server waiting half-way through the body until Release.
  void PublishHalting(const std::string& path, const std::string& body);
  void Release();
  // Hostile answers: a redirect to `location`; `body` trickled at 4 bytes a second; a body
  // without end (until the client hangs up or the test ends).
  void PublishRedirect(const std::string& path, const std::string& location);
  void PublishTrickling(const std::string& path, const std::string& body);
  void PublishEndless(const std::string& path);
  // `body` in eight pieces spread over `ms` milliseconds.
  void PublishPaced(const std::string& path, const std::string& body, int ms);
  // How many bytes the endless bodies have sent so far.
  std::uint64_t EndlessSent() const { return endless_sent_; }
  // The User-Agent of every request so far.
  std::vector<std::string> Agents();
  // The same with its signature beside it, made with `key` (the installed one by default).
  void PublishSigned(const std::string& path, const std::string& body);
  std::string Url(const std::string& path) const;

  // A REG_DWORD setting beside the installed key (TransferLimits.h).
  static void SetSetting(const char* name, DWORD value);
  // Sets the installed public key (empty: removes it).
  void InstallKey(const std::string& public_hex);
  void WriteFile(const std::filesystem::path& path, const std::string& text) const;
  std::string ReadFile(const std::filesystem::path& path) const;

  // A description of version `version` whose server folder is the loopback server's /updates;
  // `entries` are further UpdateFile elements, `variables` further Variable elements.
  std::string Description(const std::string& version, const std::string& entries = "",
                          const std::string& variables = "") const;

  KeyPair key_;
  std::shared_ptr<RecordingMessages> messages_ = std::make_shared<RecordingMessages>();

 private:
  enum class Mode { kPlain, kHalting, kRedirect, kTrickling, kEndless, kPaced };
  struct Answer {
    int status;
    std::string body;
    Mode mode = Mode::kPlain;
    int pace_ms = 0;  // kPaced: between two pieces
  };
  // Waits up to `ms` unless the test is ending; false once it is.
  bool Pause(int ms) const;
  std::vector<std::string> agents_;
  std::unique_ptr<platform::testing::LoopbackHttpServer> server_;
  std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> endless_sent_{0};
  bool com_ = false;
  std::optional<std::string> previous_temp_;
};

// SHA-256 of a text, as hex.
std::string Digest(const std::string& text);

}  // namespace novrel::testing
