// The client of the server management software against the real stand-in: connection, the
// methods by name, requests and their refusals, and events through the connection point.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "keelwatch_fixture.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "quenzo/CSwitchClient.h"

namespace {

using quenzo::ByteString;
using quenzo::CSwitchClient;
using quenzo::SwitchRecord;

// Stores events under a mutex, because they can arrive on a COM thread while the test thread is
// counting.
class RecordingClient : public CSwitchClient {
 public:
  void OnEvent(const SwitchRecord& header, const std::string& data) override {
    std::lock_guard lock(mutex);
    events.emplace_back(header, data);
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<std::pair<SwitchRecord, std::string>> events;
};

class ClientTest : public quenzo::testing::KeelwatchTest {};

TEST_F(ClientTest, Connect_ResolvesTheMethodsAndAnswersRequests) {
  WriteScenario("[Server]\nCabinet=3\nInfo.0608=Corvel CR300\n");
  CSwitchClient client;
  ASSERT_TRUE(client.Connect(static_cast<const char*>(nullptr)))
      << std::hex << client.GetLastResult();
  for (int m = 0; m < CSwitchClient::kMethodCount; ++m)
    EXPECT_NE(client.DispatchIdOf(static_cast<CSwitchClient::Method>(m)), -1) << m;

  ByteString data;
  DWORD length = 0;
  EXPECT_EQ(client.Request(&data, &length, keelwatch::kOpCabinetNumber, 0, 0, 0), 0u);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(length, 2u);
  // The cabinet number 3 comes back as two bytes, low byte first. The explicit length is needed
  // because the literal contains a zero.
  EXPECT_EQ(*data, std::string("\x03\x00", 2));

  data.reset();
  EXPECT_EQ(client.Request(&data, &length, keelwatch::kOpInfoValue, 0x0608, 0, 3), 0u);
  // Twelve characters and the closing zero make 13 bytes.
  EXPECT_EQ(data.value_or(""), std::string("Corvel CR300\0", 13));

  // A value the server does not have: status 19 and no data.
  data = std::string("stale");
  EXPECT_EQ(client.Request(&data, &length, keelwatch::kOpInfoValue, 0x0600, 0, 3),
            keelwatch::kStatusNotAvailable);
  EXPECT_FALSE(data.has_value());
  EXPECT_EQ(length, 0u);
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  // Not connected: status 6, RPC_E_CLIENT_DIED.
  EXPECT_EQ(client.Request(nullptr, &length, keelwatch::kOpCabinetNumber, 0, 0, 0), 6u);
  EXPECT_EQ(client.GetLastResult(), RPC_E_CLIENT_DIED);
}

TEST_F(ClientTest, BadHeaders_AreRefusedWithoutACall) {
  WriteScenario("[Server]\nCabinet=1\n");
  CSwitchClient client;
  ASSERT_TRUE(client.Connect(static_cast<const char*>(nullptr)));
  SwitchRecord short_header = SwitchRecord::Fresh();
  // One less than the shortest length accepted, while the signature stays valid, so the length
  // check alone refuses it.
  short_header.bytes[6] = 47;
  short_header.SetField(quenzo::kOffOpcode, keelwatch::kOpCabinetNumber);
  SwitchRecord no_signature = SwitchRecord::Fresh();
  // Here the length is right and only the signature is broken.
  no_signature.bytes[0] = 'X';
  no_signature.SetField(quenzo::kOffOpcode, keelwatch::kOpCabinetNumber);
  for (SwitchRecord* record : {&short_header, &no_signature}) {
    ByteString data;
    EXPECT_FALSE(client.SyncRequest(record, &data, 0, 0, 0));
    EXPECT_EQ(client.GetLastResult(), RPC_E_CLIENT_DIED);
  }
  // The journal shows that no request reached the server. The message is evaluated only on
  // failure, so front() is not called on an empty journal.
  EXPECT_TRUE(Journal().empty()) << Journal().front();
}

TEST_F(ClientTest, SinkInvoke_ChecksItsArguments) {
  // Calls Invoke directly, without a server or connection, as the argument checks need neither.
  RecordingClient client;
  VARIANT args[6];
  for (VARIANT& arg : args) {
    VariantInit(&arg);
    arg.vt = VT_I2;
  }
  // Leaving out the first element gives five arguments, and the count is checked before the types.
  DISPPARAMS five{args + 1, nullptr, 5, 0};
  EXPECT_EQ(client.Invoke(3, &five), DISP_E_BADPARAMCOUNT);
  DISPPARAMS six{args, nullptr, 6, 0};
  // The count is right now, but the fifth and sixth parameters are still VT_I2 where a byte and a
  // string are required.
  EXPECT_EQ(client.Invoke(3, &six), DISP_E_TYPEMISMATCH);
  // Parameter order: opcode, extension, object, cabinet (rgvarg[5..2]), status, data.
  args[5].iVal = 0x0301;
  args[4].iVal = 0;
  args[3].iVal = 2;
  args[2].iVal = 7;
  args[1].vt = VT_UI1;
  args[1].bVal = 0;
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocStringByteLen("\x02", 1);
  EXPECT_EQ(client.Invoke(3, &six), S_OK);
  // Invoke copies the bytes into its own string, so the caller still owns the BSTR and may free it
  // here.
  SysFreeString(args[0].bstrVal);
  // An id that is not handled is refused before the arguments are looked at, so the valid set from
  // above does not help. Null parameters are refused even before the id.
  EXPECT_EQ(client.Invoke(1, &six), E_NOTIMPL);
  EXPECT_EQ(client.Invoke(9, &six), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(client.Invoke(4, nullptr), DISP_E_PARAMNOTFOUND);
  // Of all the calls above, just the one that returned S_OK may have reached OnEvent.
  ASSERT_EQ(client.events.size(), 1u);
  const SwitchRecord& header = client.events[0].first;
  EXPECT_EQ(header.Field(quenzo::kOffOpcode), 0x0301u);
  EXPECT_EQ(header.Field(quenzo::kOffObject), 2u);
  EXPECT_EQ(header.Field(quenzo::kOffCabinet), 7u);
  EXPECT_EQ(header.Field(quenzo::kOffDataLength), 1u);
  EXPECT_EQ(client.events[0].second, "\x02");
}

TEST_F(ClientTest, Events_ArriveThroughTheConnectionPoint) {
  // As the checks below show, the second value of an event is its opcode in hexadecimal, the third
  // the cabinet and the fourth the object.
  WriteScenario("[Server]\nCabinet=1\n[Events]\nEvent.0=0,0301,2,4,2\nEvent.1=50,0401,1,3,5\n");
  RecordingClient client;
  // No Connect is needed first, since EnableEvents connects by itself.
  ASSERT_TRUE(client.EnableEvents(true)) << std::hex << client.GetLastResult();
  EXPECT_TRUE(client.IsSubscribed());
  // Events arrive asynchronously, so the test waits for both before it reads them.
  ASSERT_TRUE(ProgramTest::WaitFor([&] { return client.Count() >= 2; }, 20000));
  {
    std::lock_guard lock(client.mutex);
    EXPECT_EQ(client.events[0].first.Field(quenzo::kOffOpcode), 0x0301u);
    EXPECT_EQ(client.events[0].first.Field(quenzo::kOffObject), 4u);
    EXPECT_EQ(client.events[0].first.Field(quenzo::kOffCabinet), 2u);
    EXPECT_EQ(client.events[0].second, "\x02");
    EXPECT_EQ(client.events[1].first.Field(quenzo::kOffOpcode), 0x0401u);
  }
  // Switching off on another thread does nothing.
  std::thread([&] { client.EnableEvents(false); }).join();
  // The other thread has been joined, so its attempt is over, and the subscription made by this
  // thread still stands.
  EXPECT_TRUE(client.IsSubscribed());
  EXPECT_TRUE(client.EnableEvents(false));
  EXPECT_FALSE(client.IsSubscribed());
  // Unsubscribing on the right thread also ends the connection, which this same thread had made.
  EXPECT_FALSE(client.IsConnected());
}

}  // namespace
