// The update launcher with the real updater against a loopback update server: the check's
// answer reaches the diagnostics program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ostrel/COnlineUpdate.h"
#include "ostrel_test_support.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/xml.h"
#include "updater/signature.h"
// Last: the resolver headers it pulls in define names the platform's headers use.
#include "platform/http_server.h"

namespace ostrel::testing {
namespace {

class RealUpdateTest : public OstrelTest {
 protected:
  void SetUp() override {
    OstrelTest::SetUp();
    InstallIntoBin(OSTREL_NOVREL, "Novrel");
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
    std::filesystem::create_directories(machine_root() / "temp");
    // The variable itself, not the folder a missing one stands for.
    if (const char* temp = std::getenv("TEMP"))
      previous_temp_ = temp;
    platform::SetEnvironment("TEMP", (machine_root() / "temp").string());
    ASSERT_TRUE(novrel::MakeKeyPair(key_));
    platform::registry::Key root, key;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
              ERROR_SUCCESS);
    ASSERT_EQ(root.Create(novrel::kKeyRegistryPath, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(novrel::kKeyRegistryValue, key_.public_hex), ERROR_SUCCESS);
    server_.server().Get("/u/Novrel.xml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(server_text_, "text/xml");
    });
    server_.server().Get(
        "/u/Novrel.xml.sig", [this](const httplib::Request&, httplib::Response& res) {
          res.set_content(novrel::Sign(server_text_, key_.secret_hex), "text/plain");
        });
  }
  void TearDown() override {
    if (previous_temp_)
      platform::SetEnvironment("TEMP", *previous_temp_);
    else
      platform::SetEnvironment("TEMP", std::nullopt);
    OstrelTest::TearDown();
  }
  // With the package of the version, or without one.
  std::string Description(const char* version, bool package = true) const {
    return std::string("<OnlineUpdateConfig><Variables><Variable Name='S' Value='") +
           server_.Url("/u") + "'/>" +
           (package ? "<Variable Name='EntireDownloadPath' Value='https://downloads.test/p.iso'/>"
                    : "") +
           "</Variables><UpdateFiles ServerPath='$S$'>" +
           "<UpdateFile Name='Novrel.xml' Type='VersionFile' Version='" + version +
           "'/></UpdateFiles></OnlineUpdateConfig>";
  }

  novrel::KeyPair key_;
  platform::testing::LoopbackHttpServer server_;
  std::string server_text_;
  std::optional<std::string> previous_temp_;
};

TEST_F(RealUpdateTest, CheckAgainstTheServer) {
  std::ofstream(Bin() / "Novrel.xml") << Description("2.04");
  const struct {
    const char* server;
    int state;
  } cases[] = {{"2.04", 1}, {"2.10", 0}};
  for (const auto& c : cases) {
    server_text_ = Description(c.server);
    COnlineUpdate update;
    EXPECT_EQ(update.IsUpToDate(), c.state) << c.server;
  }
  server_text_ = "not xml";
  COnlineUpdate update;
  EXPECT_EQ(update.IsUpToDate(), 2);
  // A newer version that names no package is not offered: the user who says yes would get
  // nothing.
  server_text_ = Description("2.10", false);
  EXPECT_EQ(update.IsUpToDate(), 2);
}

}  // namespace
}  // namespace ostrel::testing
