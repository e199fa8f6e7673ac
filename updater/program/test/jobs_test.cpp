// The jobs around an update against real processes and a real service: ending every instance of
// a program (asked first, killed when it does not end), starting it again as it ran, the
// question, and the service jobs.
#include <chrono>
#include <thread>

#include "novrel_fixture.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/scm.h"
#include "updater/CCKwo_Jobs.h"
#include "updater/CCKwo_UpdateConfigFile.h"
#include "victim.h"

namespace novrel::testing {
namespace {

class NovrelJobsTest : public NovrelTest {
 protected:
  // A job as the description gives it.
  CCKwo_Jobs Job(const std::string& type, const std::string& name,
                 const std::string& condition = "") {
    WriteFile(
        Bin() / "jobs.xml",
        Description("1", "<UpdateFile Name=\"A\"><PreJobs><Job Name=\"" + name + "\" Type=\"" +
                             type + "\" Condition=\"" + condition + "\"/></PreJobs></UpdateFile>"));
    CCKwo_JobConfigFile reader;
    reader.Initialize("jobs.xml", "A", "PreJobs");
    EXPECT_TRUE(reader.GetNextFile());
    CCKwo_Jobs job;
    job.Initialize(reader);
    return job;
  }
};

TEST_F(NovrelJobsTest, EndsEveryInstanceAndStartsTheLastAgainAsItRan) {
  Victims victims(machine_root());
  platform::Process first = victims.Start({"one"});
  platform::Process second = victims.Start({"two", "x y"});
  ASSERT_TRUE(victims.WaitForLines(2));
  CCKwo_Jobs kill = Job("KillProcess", victims.Name() + ".exe", "ask");
  EXPECT_EQ(kill.Update(), 1);
  EXPECT_TRUE(first.Wait(10000));
  EXPECT_TRUE(second.Wait(10000));
  EXPECT_TRUE(victims.Running().empty());
  EXPECT_EQ(kill.GetProcessPath(), victims.Program().string());
  EXPECT_TRUE(messages_->texts.empty());  // "ask" alone asks nothing

  CCKwo_Jobs start = Job("StartProcess", victims.Name());
  start.SetProcessImage(kill.GetProcessImage());
  EXPECT_EQ(start.Update(), 1);
  ASSERT_TRUE(victims.WaitForLines(5));
  std::vector<std::string> lines = victims.Lines();
  // Ended in the order of their ids: the second is the last, and it comes back as it ran.
  EXPECT_EQ(lines.back(),
            "start " + victims.Folder().string() + " " + victims.Log().string() + " two x y");
  EXPECT_EQ(victims.Running().size(), 1u);
}

TEST_F(NovrelJobsTest, AProgramThatIgnoresTheRequestIsKilled) {
  struct Grace {
    Grace() { CCKwo_Jobs::s_nGraceMs = 300; }
    ~Grace() { CCKwo_Jobs::s_nGraceMs = 5000; }
  } grace;
  Victims victims(machine_root());
  platform::Process stubborn = victims.Start({"stubborn"});
  ASSERT_TRUE(victims.WaitForLines(1));
  EXPECT_EQ(Job("KillProcess", victims.Name()).Update(), 1);
  EXPECT_TRUE(stubborn.Wait(10000));
}

TEST_F(NovrelJobsTest, CancelInTheQuestionEndsNothing) {
  Victims victims(machine_root());
  platform::Process running = victims.Start({});
  ASSERT_TRUE(victims.WaitForLines(1));
  for (const char* condition : {"ask|no|force", "Ask|No|Force"}) {
    messages_->texts.clear();
    EXPECT_EQ(Job("KillProcess", victims.Name(), condition).Update(), 0) << condition;
    ASSERT_EQ(messages_->texts.size(), 1u);
    EXPECT_NE(messages_->texts[0].find("Novrel is trying to stop the process " + victims.Name()),
              std::string::npos);
  }
  EXPECT_FALSE(running.Wait(200));
  messages_->retry = true;
  EXPECT_EQ(Job("KillProcess", victims.Name(), "ask|no|force").Update(), 1);
  EXPECT_TRUE(running.Wait(10000));
}

TEST_F(NovrelJobsTest, NothingToEndOrStartSucceeds) {
  CCKwo_Jobs kill = Job("KillProcess", "no-such-program-here");
  kill.SetProcessPath("/kept");
  EXPECT_EQ(kill.Update(), 1);
  EXPECT_EQ(kill.GetProcessPath(), "/kept");
  EXPECT_EQ(Job("StartProcess", "x").Update(), 1);  // no path: nothing to start
  EXPECT_EQ(Job("killprocess", "x").Update(), 1);   // another case is no known type
  CCKwo_Jobs missing = Job("StartProcess", "gone");
  missing.SetProcessPath((machine_root() / "no-such-file").string());
  EXPECT_EQ(missing.Update(), 0);
  ASSERT_FALSE(messages_->texts.empty());
  EXPECT_EQ(messages_->texts.back(), "Unable to restart process gone");
}

TEST_F(NovrelJobsTest, ServiceJobs) {
  platform::scm::ServiceConfig config;
  config.name = "NovrelTestService";
  config.image_path = platform::JoinCommandLine(
      {WENDREL_HELPER_SCM_TEST_SERVICE, "--log", (machine_root() / "service.events").string()});
  ASSERT_EQ(platform::scm::ServiceDatabase::Create(config), ERROR_SUCCESS);
  auto state = [] {
    platform::scm::ServiceStatus status;
    platform::scm::QueryStatus("NovrelTestService", status);
    return status.state;
  };
  EXPECT_EQ(Job("StopService", "NovrelTestService").Update(), 0);  // not running
  EXPECT_EQ(Job("StartService", "NovrelTestService").Update(), 1);
  platform::scm::ServiceStatus status;
  ASSERT_EQ(platform::scm::WaitForState("NovrelTestService", SERVICE_RUNNING, 15000, status),
            ERROR_SUCCESS);
  EXPECT_EQ(Job("StartService", "NovrelTestService").Update(), 0);  // already running
  EXPECT_EQ(Job("StopService", "NovrelTestService").Update(), 1);
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Job("StopService", "NoSuchService").Update(), 0);
}

}  // namespace
}  // namespace novrel::testing
