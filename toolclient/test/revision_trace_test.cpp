// Built into the tests of both revisions: the standard framework writes its trace lines into the
// program's trace object, the console revision writes none.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/pipe.h"
#include "platform/text.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient_test_support.h"
#include "trace/CCVeskTrace.h"

#ifndef TOOLCLIENT_EXPECT_TRACE
#error "TOOLCLIENT_EXPECT_TRACE must say which revision this test is built for"
#endif

namespace {

// Turns the UTF-16LE trace file into UTF-8 so that it can be searched with plain strings. A file
// that cannot be opened gives an empty text, and an odd last byte is dropped by the division.
std::string TraceText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The low byte comes first: 0x09 0x00 becomes 0x0009, a tab. The casts keep bytes from 0x80 up
    // from being sign-extended into the other half.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return platform::Utf16ToUtf8(units);
}

#if TOOLCLIENT_EXPECT_TRACE
using ToolClientRevisionTrace = toolclient_test::ToolClientTest;
// Each build names its suite differently, so the results of the two revisions can be told apart.
#define REVISION_TRACE_SUITE ToolClientRevisionTrace
#else
using ToolClientConsoleRevisionTrace = toolclient_test::ToolClientTest;
#define REVISION_TRACE_SUITE ToolClientConsoleRevisionTrace
#endif

TEST_F(REVISION_TRACE_SUITE, PipeClientTracesOnlyInTheStandardRevision) {
  std::filesystem::path file = machine_root() / "client.trc";
  // Level 6 is the highest trace level, so the filter cannot be why a line is absent. The call
  // does nothing when tracing is already on, so it needs gg_trace still switched off.
  ASSERT_TRUE(gg_trace.Enable_By_Param(file.c_str(), 6, 0));
  platform::pipe::ServerOptions options;
  options.access = platform::pipe::FileAccess::Owner;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::pipe::ServerPipe> server =
      platform::pipe::ServerPipe::Create("KWORunwarden", options, error);
  ASSERT_TRUE(server) << error;
  {
    // The client lives in a block of its own so that it is gone before the trace file is read.
    CRunwardenClient client;
    ASSERT_TRUE(client.StartThread(0x0300));
    DWORD connected = server->Connect(10000);
    ASSERT_TRUE(connected == ERROR_SUCCESS || connected == ERROR_PIPE_CONNECTED);
    CommData record{1, 0, 0, STOP, 0};
    DWORD done = 0;
    ASSERT_EQ(server->WriteFor(&record, sizeof record, done, 5000), ERROR_SUCCESS);
    CommData answer{};
    ASSERT_EQ(server->ReadFor(&answer, sizeof answer, done, 10000), ERROR_SUCCESS);
    EXPECT_EQ(answer.eState, static_cast<DWORD>(CLIENT_STOPPED));
    // The answer reaching the server does not mean the thread is done; waiting for its end lets it
    // finish its trace lines first.
    ASSERT_TRUE(toolclient_test::WaitUntil([&] { return client.HasEnded() != FALSE; }));
  }
  std::string text = TraceText(file);
  // Both sides of the exchange must show: the command received (3, STOP) and the state answered
  // (4, stopped).
  bool traced = text.find("received server command:\t0x00000003 - STOP") != std::string::npos &&
                text.find("Client answer is\t0x00000004 - stopped") != std::string::npos;
  EXPECT_EQ(traced, TOOLCLIENT_EXPECT_TRACE != 0) << text;
}

}  // namespace
