/*
 * Exercises Fetch and FetchText against a real HTTP server on the loopback, whose routes act out
 * the cases: a plain file, an empty one, redirects, a body without a length, one cut short and one
 * that stalls. The handlers run on the server's threads, and the stalling one shares a mutex, a
 * condition variable and a flag with the fixture, which releases it when the test ends.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/http_server.h"
#include "platform/testing.h"

namespace {

using platform::http::Fetch;
using platform::http::FetchText;
using platform::http::Options;
using platform::http::Result;

class HttpTest : public platform::testing::MachineRootTest {
 protected:
  HttpTest() {
    auto& s = http_.server();
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3000, 'x'), "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Sent without a Content-Length, so the client has no announced length to check. The
      // provider runs at offsets 0 and 2, writing "ab" each time, and finishes at 4: four bytes in
      // all.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 4)
          sink.done();
        else
          sink.write("ab", 2);
        return true;
      });
    });
    s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;  // drops the connection short of 100 bytes
                               });
    });
    // Sends one of 100 announced bytes and then stalls. The ten seconds exceed the eight that the
    // tests allow, so a client that merely waited for the server to give up would fail them.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          100, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
            sink.write("0", 1);
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
            return false;
          });
    });
  }
  // Runs before the members are destroyed, so a handler still waiting is let go before the server
  // shuts down, instead of holding it up for the rest of its ten seconds.
  ~HttpTest() override {
    {
      // Setting the flag under the mutex keeps a handler that has just tested it from going to
      // sleep and missing the notification.
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  // The handlers' state outlives the server, whose threads may still be in a handler when the
  // test ends.
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  platform::testing::LoopbackHttpServer http_;
};

TEST_F(HttpTest, AnswersByStatusAndBody) {
  struct Case {
    const char* path;
    bool ok;
    long status;
    std::size_t size;
  };
  // `size` is what FetchText leaves behind: /truncated delivers 10 bytes but counts 0, because a
  // failed fetch empties the body. /loop reports 302, the status of the last response before the
  // redirect bound ended it.
  const Case cases[] = {
      {"/file", true, 200, 3000}, {"/empty", true, 200, 0},    {"/moved", true, 200, 3000},
      {"/chunked", true, 200, 4}, {"/missing", false, 404, 0}, {"/truncated", false, 200, 0},
      {"/loop", false, 302, 0},
  };
  for (const Case& c : cases) {
    std::string body;
    Result r = FetchText(http_.Url(c.path), body);
    EXPECT_EQ(r.ok, c.ok) << c.path << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(body.size(), c.size) << c.path;
    EXPECT_EQ(r.error.empty(), c.ok) << c.path;
  }
}

// Calls Fetch directly, since FetchText clears its body on failure and would hide an error page
// that had reached the sink.
TEST_F(HttpTest, ErrorBodyNeverReachesTheSink) {
  std::size_t delivered = 0;
  Result r = Fetch(http_.Url("/missing"), [&](const char*, std::size_t n) {
    delivered += n;
    return true;
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP status 404");
  EXPECT_EQ(delivered, 0u);
}

TEST_F(HttpTest, ProgressSeesAnnouncedLengthAndCanStop) {
  std::uint64_t last = 0, announced = 0;
  Result r = Fetch(
      http_.Url("/file"), [](const char*, std::size_t) { return true; },
      [&](std::uint64_t now, std::uint64_t total) {
        last = now;
        announced = total;
        return true;
      });
  ASSERT_TRUE(r.ok) << r.error;
  // The last progress call has to cover the whole body, not just an earlier block.
  EXPECT_EQ(last, 3000u);
  EXPECT_EQ(announced, 3000u);

  // This sink refuses the first block, which must fail the transfer although the server answered
  // properly.
  Result stopped = Fetch(http_.Url("/file"), [](const char*, std::size_t) { return false; });
  EXPECT_FALSE(stopped.ok);
}

TEST_F(HttpTest, OnlyHttpSchemesAndBoundedWaits) {
  std::string body;
  EXPECT_FALSE(FetchText("file:///etc/hostname", body).ok);
  EXPECT_TRUE(body.empty());

  Options quick;
  // One byte and then silence is below 10 bytes per second, so curl should give up after about a
  // second.
  quick.low_speed_seconds = 1;
  quick.low_speed_bytes = 10;
  auto start = std::chrono::steady_clock::now();
  Result slow = FetchText(http_.Url("/slow"), body, 1 << 20, quick);
  EXPECT_FALSE(slow.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // A closed port on the loopback: refused at once, not waited for.
  Result refused = FetchText("http://127.0.0.1:1/x", body);
  EXPECT_FALSE(refused.ok);
  // No response ever arrived, so there is no status to report.
  EXPECT_EQ(refused.status, 0);
}

TEST_F(HttpTest, RedirectsAskThePolicyAndTheWholeTransferIsBounded) {
  std::vector<std::pair<std::string, std::string>> asked;
  Options policy;
  policy.redirect_allowed = [&](const std::string& from, const std::string& to) {
    asked.emplace_back(from, to);
    return false;
  };
  std::string body;
  Result refused = FetchText(http_.Url("/moved"), body, 1 << 20, policy);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(body.empty());
  // A single question: the refusal ends the transfer before /file is requested.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, http_.Url("/moved"));
  // The server redirects to the bare path "/file", yet the policy must be given the full address.
  EXPECT_EQ(asked[0].second, http_.Url("/file"));
  // The same redirect with a consenting policy must deliver the file, which shows that the refusal
  // alone caused the failure above.
  policy.redirect_allowed = [](const std::string&, const std::string&) { return true; };
  EXPECT_TRUE(FetchText(http_.Url("/moved"), body, 1 << 20, policy).ok);
  EXPECT_EQ(body.size(), 3000u);

  // A server that keeps the connection alive within the low-speed bound: only the total ends it.
  Options bounded;
  // Longer than the handler stalls, so the low-speed rule cannot be what ends this transfer.
  bounded.low_speed_seconds = 60;
  bounded.total_timeout_ms = 1000;
  auto start = std::chrono::steady_clock::now();
  Result slow = FetchText(http_.Url("/slow"), body, 1 << 20, bounded);
  EXPECT_FALSE(slow.ok);
  // The exact text tells the total limit apart from other failures, such as the server dropping
  // the connection.
  EXPECT_EQ(slow.error, "the transfer took longer than its time limit");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
