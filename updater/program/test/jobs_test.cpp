// The jobs around an update against real processes and a real service: ending every instance of
// a program (asked first, killed when it does not end), starting it again as it ran, the
// question, and the service jobs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "novrel_fixture.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/scm.h"
#include "platform/test_user.h"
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
    // Each call writes jobs.xml anew and reads it back through the updater's own reader. The
    // returned job must not depend on the file afterwards: tests build a StartProcess job and then
    // still take the image from an earlier KillProcess job.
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
  Victims victims(Bin());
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
  // The two jobs are not linked by themselves: the image that the KillProcess job kept of the last
  // program it ended has to be handed on before Update(), or there is nothing to start.
  start.SetProcessImage(kill.GetProcessImage());
  EXPECT_EQ(start.Update(), 1);
  // Five lines: two starts, two requests to end and the new start.
  ASSERT_TRUE(victims.WaitForLines(5));
  std::vector<std::string> lines = victims.Lines();
  // Ended in the order of their ids: the second is the last, and it comes back as it ran.
  EXPECT_EQ(lines.back(),
            "start " + victims.Folder().string() + " " + victims.Log().string() + " two x y");
  EXPECT_EQ(victims.Running().size(), 1u);
}

TEST_F(NovrelJobsTest, AProgramThatIgnoresTheRequestIsKilled) {
  // s_nGraceMs is static and so shared by all jobs of the process. The local object sets it back
  // to 5000 even when an ASSERT leaves the test early; 300 ms keep the wait for the ignored
  // request short.
  struct Grace {
    Grace() { CCKwo_Jobs::s_nGraceMs = 300; }
    ~Grace() { CCKwo_Jobs::s_nGraceMs = 5000; }
  } grace;
  Victims victims(Bin());
  platform::Process stubborn = victims.Start({"stubborn"});
  ASSERT_TRUE(victims.WaitForLines(1));
  EXPECT_EQ(Job("KillProcess", victims.Name() + ".exe").Update(), 1);
  EXPECT_TRUE(stubborn.Wait(10000));
}

TEST_F(NovrelJobsTest, CancelInTheQuestionEndsNothing) {
  Victims victims(Bin());
  platform::Process running = victims.Start({});
  ASSERT_TRUE(victims.WaitForLines(1));
  // The condition is taken in either case, unlike the job's type. While messages_->retry is not
  // set, the job must return 0 after exactly one question; the texts are cleared so that each
  // round counts its own.
  for (const char* condition : {"ask|no|force", "Ask|No|Force"}) {
    messages_->texts.clear();
    EXPECT_EQ(Job("KillProcess", victims.Name(), condition).Update(), 0) << condition;
    ASSERT_EQ(messages_->texts.size(), 1u);
    EXPECT_NE(messages_->texts[0].find("Novrel is trying to stop the process " + victims.Name()),
              std::string::npos);
  }
  // The 200 ms give a request sent by mistake time to take effect.
  EXPECT_FALSE(running.Wait(200));
  messages_->retry = true;
  EXPECT_EQ(Job("KillProcess", victims.Name() + ".exe", "ask|no|force").Update(), 1);
  EXPECT_TRUE(running.Wait(10000));
}

TEST_F(NovrelJobsTest, NothingToEndOrStartSucceeds) {
  Victims victims(Bin());
  platform::Process running = victims.Start({});
  ASSERT_TRUE(victims.WaitForLines(1));
  // Neither another case of the type nor a name without its ".exe" names this program.
  for (const auto& [type, name] : {std::pair<std::string, std::string>{"killprocess",
                                                                         victims.Name() + ".exe"},
                                   {"KillProcess", victims.Name()},
                                   {"KillProcess", "no-such-program-here.exe"}}) {
    CCKwo_Jobs kill = Job(type, name);
    // The path set beforehand shows that a job that ends nothing leaves it as it was, while
    // Update() still returns 1.
    kill.SetProcessPath("/kept");
    EXPECT_EQ(kill.Update(), 1) << type << " " << name;
    EXPECT_EQ(kill.GetProcessPath(), "/kept") << type << " " << name;
    EXPECT_FALSE(running.Wait(0)) << type << " " << name;
  }
  EXPECT_EQ(Job("StartProcess", "x").Update(), 1);  // no path: nothing to start
  CCKwo_Jobs missing = Job("StartProcess", "gone");
  // Here a path is given, but no file is there, so the job has something to start and fails: 0 and
  // a message, in contrast to the job without a path above.
  missing.SetProcessPath((machine_root() / "no-such-file").string());
  EXPECT_EQ(missing.Update(), 0);
  ASSERT_FALSE(messages_->texts.empty());
  EXPECT_EQ(messages_->texts.back(), "Unable to restart process gone");
}

TEST_F(NovrelJobsTest, OnlyTheInstalledProgramAsItsOwnerRunsItIsEndedAndRestarted) {
  platform::testing::ScopedTestUser user({}, "novrel");
  if (!user.valid())
    GTEST_SKIP() << user.why();
  UserProcesses theirs_running(user);
  Victims victims(Bin());
  // The other user reaches the installed program and a folder of its own.
  std::filesystem::permissions(machine_root(), std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
  std::filesystem::path own = machine_root() / "own";
  std::filesystem::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);
  // The copy has the same file name as the installed program but lies in another folder, so a
  // search by name alone would find it too.
  std::filesystem::path copy = own / victims.Name();
  std::filesystem::copy_file(victims.Program(), copy);
  ASSERT_EQ(::chown(copy.c_str(), user.uid(), user.gid()), 0);
  // Polls for up to 30 seconds (3000 times 10 ms) until the log has content. The other user's
  // programs write to logs of their own, which victims.WaitForLines() does not cover.
  auto lines = [](const std::filesystem::path& log) {
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(log) && std::filesystem::file_size(log) > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The installed program and a file of the same name, each run by the other user.
  theirs_running.Start({victims.Program().string(), (own / "installed.log").string(), "theirs"});
  theirs_running.Start({copy.string(), (own / "copy.log").string(), "chosen", "arguments"});
  ASSERT_TRUE(lines(own / "installed.log"));
  ASSERT_TRUE(lines(own / "copy.log"));
  platform::Process mine = victims.Start({"mine"});
  ASSERT_TRUE(victims.WaitForLines(1));
  ASSERT_EQ(victims.Running().size(), 3u);

  CCKwo_Jobs kill = Job("KillProcess", victims.Name() + ".exe");
  EXPECT_EQ(kill.Update(), 1);
  EXPECT_TRUE(mine.Wait(10000));
  EXPECT_EQ(kill.GetProcessPath(), victims.Program().string());
  std::vector<platform::ProcessEntry> left = victims.Running();
  ASSERT_EQ(left.size(), 2u);
  for (const platform::ProcessEntry& entry : left) {
    struct stat info {};
    // The owner of a process's folder in /proc is the user it runs as, so both programs left must
    // belong to the other user.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(entry.pid)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user.uid());
  }

  CCKwo_Jobs start = Job("StartProcess", victims.Name());
  start.SetProcessImage(kill.GetProcessImage());
  EXPECT_EQ(start.Update(), 1);
  // The first start, the request to end and the new start of `mine`.
  ASSERT_TRUE(victims.WaitForLines(3));
  EXPECT_EQ(victims.Lines().back(),
            "start " + victims.Folder().string() + " " + victims.Log().string() + " mine");
  // The other user's file is no installed program: it is not started, whatever it was given.
  CCKwo_Jobs theirs = Job("StartProcess", victims.Name());
  theirs.SetProcessImage(ProcessImage{copy.string(), {copy.string(), "x"}, "/"});
  EXPECT_EQ(theirs.Update(), 0);
  // Unchanged at three: the other user's two programs and the restarted `mine`.
  EXPECT_EQ(victims.Running().size(), 3u);
  // The log begins with the "start" of the first run at offset 0; the search from offset 1 would
  // find the line of a second one.
  EXPECT_EQ(ReadFile(own / "copy.log").find("start", 1), std::string::npos);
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
  // Unlike KillProcess, which succeeds when there is nothing to end, a service job returns 0 when
  // the service is already in the wanted state.
  EXPECT_EQ(Job("StopService", "NovrelTestService").Update(), 0);  // not running
  EXPECT_EQ(Job("StartService", "NovrelTestService").Update(), 1);
  platform::scm::ServiceStatus status;
  // The next job must meet a running service, not one still starting, so the test waits up to 15
  // seconds for that state.
  ASSERT_EQ(platform::scm::WaitForState("NovrelTestService", SERVICE_RUNNING, 15000, status),
            ERROR_SUCCESS);
  EXPECT_EQ(Job("StartService", "NovrelTestService").Update(), 0);  // already running
  EXPECT_EQ(Job("StopService", "NovrelTestService").Update(), 1);
  // Asked at once, without a wait: StopService is expected to return 1 after the service has
  // stopped, not as soon as the request is sent.
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Job("StopService", "NoSuchService").Update(), 0);
}

}  // namespace
}  // namespace novrel::testing
