// Interfaces, gateways and echo requests inside network namespaces the test makes itself.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/iphlpapi.h"
#include "platform/net.h"
#include "platform/netns.h"
#include "platform/testing.h"

namespace {

using platform::net::EchoOptions;
using platform::net::EchoSocket;
using platform::testing::ScopedNamespaceEntry;
using platform::testing::TestNetwork;

// Checks the echo, interface and adapter functions against a small private network rather than the
// machine's own. The fixture builds the network, enters the card's namespace and undoes both
// afterwards, so what a test opens in between belongs to that namespace. Tests then change routes,
// kernel settings or the gateway's willingness to answer, and look at the status that comes back.
// These changes pile up within one test, so the order of its steps matters; each test starts with
// a fresh network. The ICMP table test at the end needs no network and stands outside the fixture.
in_addr_t Address(const char* text) {
  return ::inet_addr(text);
}

// The members are built in the order path, network, entry, and each depends on the one before it.
class NetTest : public platform::testing::MachineRootTest {
 protected:
  // A skip or failed assertion in here keeps the test body from running, but TearDown still runs
  // and then finds one or both pointers empty, which reset() accepts.
  void SetUp() override {
    sysfs_ = machine_root() / "sys";
    std::string why_not;
    network_ = TestNetwork::Create(sysfs_, &why_not);
    if (!network_)
      GTEST_SKIP() << why_not;
    ::setenv("WENDREL_SYSFS_ROOT", sysfs_.c_str(), 1);
    // Entered last, because the namespace must exist first. Sockets belong to the namespace they
    // are created in, so a test must open its own after this point.
    entry_ = std::make_unique<ScopedNamespaceEntry>(network_->card_namespace());
    ASSERT_TRUE(entry_->entered());
  }
  void TearDown() override {
    // The reverse of SetUp: the thread leaves the namespace before the network that owns it goes
    // away.
    entry_.reset();
    network_.reset();
    ::unsetenv("WENDREL_SYSFS_ROOT");
  }

  // Opens a new socket for each request, so a change to the namespace's ping settings takes effect
  // with the next call. The failure check is an EXPECT with a plain return because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  platform::net::EchoReply Echo(const char* to, std::size_t size = 32, bool df = true,
                                DWORD timeout = 1000) {
    std::unique_ptr<EchoSocket> socket = EchoSocket::Open();
    EXPECT_TRUE(socket);
    if (!socket)
      return {};
    std::vector<BYTE> data(size, 'w');
    // The first value is the time to live. 255 is the maximum, so a request never expires on the
    // way here; the test that wants expiry sends on its own socket.
    EchoOptions options{255, 0, df};
    return socket->Send(Address(to), data.data(), data.size(), options, timeout);
  }

  std::filesystem::path sysfs_;
  std::unique_ptr<TestNetwork> network_;
  std::unique_ptr<ScopedNamespaceEntry> entry_;
};

TEST_F(NetTest, Interfaces_CardWithAddressAndGateway_VirtualOnesAreNoCards) {
  // A device without hardware behind it, which sysfs shows as Ethernet all the same.
  ASSERT_TRUE(network_->Ip(network_->card_namespace(),
                           {"link", "add", "wvirt0", "type", "veth", "peer", "name", "wvirt1"}));
  // The directory gets a type file and nothing else. Type 1 is Ethernet, so the type alone would
  // make this a card; the test expects kTypeOther all the same.
  std::filesystem::create_directories(sysfs_ / "class/net/wvirt0");
  std::ofstream(sysfs_ / "class/net/wvirt0/type") << "1\n";

  std::vector<platform::net::Interface> interfaces;
  ASSERT_EQ(platform::net::ListInterfaces(interfaces), 0u);
  // Loopback, the card and both ends of the veth pair, since the peer stays in the same namespace.
  ASSERT_EQ(interfaces.size(), 4u);
  EXPECT_EQ(interfaces[0].name, "lo");
  EXPECT_EQ(interfaces[0].type, platform::net::kTypeLoopback);
  // Pointers into the vector, good only as long as it is not changed.
  const platform::net::Interface* card = nullptr;
  const platform::net::Interface* dummy = nullptr;
  for (const auto& item : interfaces) {
    if (item.name == TestNetwork::kCard)
      card = &item;
    if (item.name == "wvirt0")
      dummy = &item;
  }
  // Stops the test here if either name is missing, before the pointers are followed.
  ASSERT_TRUE(card && dummy);
  EXPECT_LT(interfaces[0].index, card->index);
  EXPECT_EQ(card->type, platform::net::kTypeEthernet);
  EXPECT_EQ(dummy->type, platform::net::kTypeOther);
  EXPECT_EQ(card->hardware_address.size(), 6u);
  EXPECT_EQ(card->addresses, std::vector<in_addr_t>{Address(TestNetwork::kCardAddress)});
  EXPECT_EQ(card->gateways, std::vector<in_addr_t>{Address(TestNetwork::kGatewayAddress)});
  EXPECT_TRUE(dummy->gateways.empty());
}

TEST_F(NetTest, GetAdaptersInfo_AsksForItsSize_ThenListsAdaptersWithoutLoopback) {
  // Too small for even one IP_ADAPTER_INFO, so the call has to fail and put the size it needs into
  // the same variable.
  ULONG size = 16;
  std::vector<BYTE> small(size);
  ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(small.data()), &size),
            ERROR_BUFFER_OVERFLOW);
  ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // The division drops a remainder and the extra element makes up for it, so the buffer is never
  // smaller than the size asked for. A vector of the struct also gives the alignment that a byte
  // vector does not promise.
  std::vector<IP_ADAPTER_INFO> buffer(size / sizeof(IP_ADAPTER_INFO) + 1);
  ASSERT_EQ(GetAdaptersInfo(buffer.data(), &size), ERROR_SUCCESS);
  const IP_ADAPTER_INFO& card = buffer[0];
  // No second entry: the card is the whole list, and loopback is left out.
  EXPECT_EQ(card.Next, nullptr);
  EXPECT_STREQ(card.AdapterName, TestNetwork::kCard);
  EXPECT_EQ(card.Type, MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ(card.AddressLength, 6u);
  EXPECT_STREQ(card.IpAddressList.IpAddress.String, TestNetwork::kCardAddress);
  EXPECT_STREQ(card.IpAddressList.IpMask.String, "255.255.255.0");
  EXPECT_STREQ(card.GatewayList.IpAddress.String, TestNetwork::kGatewayAddress);

  // Without the route the gateway list holds the empty entry.
  ASSERT_TRUE(network_->Ip(network_->card_namespace(), {"route", "del", "default"}));
  ASSERT_EQ(GetAdaptersInfo(buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buffer[0].GatewayList.IpAddress.String, "0.0.0.0");
}

TEST_F(NetTest, Echo_StatusOfEachWayARequestEnds) {
  platform::net::EchoReply answered = Echo(TestNetwork::kGatewayAddress);
  EXPECT_EQ(answered.status, platform::net::kIpSuccess);
  EXPECT_EQ(answered.from, Address(TestNetwork::kGatewayAddress));
  EXPECT_EQ(answered.data_size, 32u);
  // This address and the card's own are local to the namespace, so the kernel answers them itself
  // and the gateway plays no part.
  EXPECT_EQ(Echo("127.0.0.1").status, platform::net::kIpSuccess);
  EXPECT_EQ(Echo(TestNetwork::kCardAddress).status, platform::net::kIpSuccess);

  // "Don't fragment" holds: a request larger than the link's MTU is not sent in pieces.
  EXPECT_EQ(Echo(TestNetwork::kGatewayAddress, 2000, true).status, platform::net::kIpPacketTooBig);
  // The same size passes once fragments are allowed, which shows that the flag and not the size
  // alone caused the refusal above.
  EXPECT_EQ(Echo(TestNetwork::kGatewayAddress, 2000, false).status, platform::net::kIpSuccess);

  // Done while the default route still exists: the request must leave and stay unanswered to time
  // out. Without a route it would fail at once with another status.
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  EXPECT_EQ(Echo(TestNetwork::kGatewayAddress, 32, true, 200).status,
            platform::net::kIpReqTimedOut);

  // No route at all: the kernel refuses the send.
  ASSERT_TRUE(network_->Ip(network_->card_namespace(), {"route", "del", "default"}));
  EXPECT_EQ(Echo("192.0.2.1", 32, true, 200).status, platform::net::kIpDestNetUnreachable);
}

TEST_F(NetTest, Echo_ThroughAnUnprivilegedPingSocket_SameStatuses) {
  {
    // The block closes this first socket before the setting changes; the kind of a socket is
    // settled when it is opened.
    std::unique_ptr<EchoSocket> socket = EchoSocket::Open();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->raw()) << "a new namespace allows no ping sockets";
  }
  // The range spans group ids from 0 up, so the test's own group falls inside it and Open can get
  // a ping socket.
  ASSERT_TRUE(
      network_->NetSysctl(network_->card_namespace(), "ipv4/ping_group_range", "0 2147483647"));
  std::unique_ptr<EchoSocket> socket = EchoSocket::Open();
  ASSERT_TRUE(socket);
  EXPECT_FALSE(socket->raw());
  EXPECT_EQ(Echo(TestNetwork::kGatewayAddress).status, platform::net::kIpSuccess);
  EXPECT_EQ(Echo(TestNetwork::kGatewayAddress, 2000, true).status, platform::net::kIpPacketTooBig);
  // With forwarding on, the gateway reports a destination it has no route to; a host that does not
  // forward would drop the request silently.
  ASSERT_TRUE(network_->NetSysctl(network_->gateway_namespace(), "ipv4/ip_forward", "1"));
  EXPECT_EQ(Echo("192.0.2.1").status, platform::net::kIpDestNetUnreachable);
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  EXPECT_EQ(Echo(TestNetwork::kGatewayAddress, 32, true, 200).status,
            platform::net::kIpReqTimedOut);
}

TEST_F(NetTest, Echo_ErrorMessageFromARouter_GivesItsStatus) {
  // The gateway routes; what it cannot deliver it answers with an ICMP error.
  ASSERT_TRUE(network_->NetSysctl(network_->gateway_namespace(), "ipv4/ip_forward", "1"));
  EXPECT_EQ(Echo("192.0.2.1").status, platform::net::kIpDestNetUnreachable);
  ASSERT_TRUE(network_->Ip(network_->gateway_namespace(),
                           {"route", "add", "unreachable", "198.51.100.0/24"}));
  // A route of type unreachable makes Linux answer "host unreachable", where a missing route gives
  // "net unreachable" as in the check before.
  EXPECT_EQ(Echo("198.51.100.1").status, platform::net::kIpDestHostUnreachable);

  // A time to live of 1 ends at the gateway.
  std::unique_ptr<EchoSocket> socket = EchoSocket::Open();
  ASSERT_TRUE(socket);
  // The gateway looks up the route before it checks the time to live. Without this entry the
  // answer would be "net unreachable" instead of an expiry.
  ASSERT_TRUE(network_->Ip(network_->gateway_namespace(),
                           {"route", "add", "203.0.113.0/24", "dev", TestNetwork::kGatewaySide}));
  char data[8] = "ttl";
  EXPECT_EQ(socket->Send(Address("203.0.113.1"), data, sizeof(data), EchoOptions{1, 0, true}, 1000)
                .status,
            platform::net::kIpTtlExpiredTransit);
}

// The expected statuses are written as numbers, so a wrong value in a named constant cannot hide
// itself. Several inputs may share a status: 3/1 and 3/13 both give 11003.
TEST(IcmpStatus, ErrorTypesAndCodes) {
  struct Case {
    int type, code;
    DWORD status;
  } cases[] = {
      {3, 0, 11002},  {3, 1, 11003},  {3, 2, 11004},  {3, 3, 11005},  {3, 4, 11009}, {3, 5, 11012},
      {3, 13, 11003}, {11, 0, 11013}, {11, 1, 11014}, {12, 0, 11015}, {4, 0, 11016}, {5, 0, 11050},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::net::StatusOfIcmpError(c.type, c.code), c.status)
        << c.type << "/" << c.code;
  // Errors the local kernel returns map to the same statuses as the matching ICMP messages:
  // ENETUNREACH gives 11002 just as 3/0 does.
  EXPECT_EQ(platform::net::StatusOfErrno(ENETUNREACH), 11002u);
  EXPECT_EQ(platform::net::StatusOfErrno(EHOSTUNREACH), 11003u);
  EXPECT_EQ(platform::net::StatusOfErrno(EMSGSIZE), 11009u);
}

}  // namespace
