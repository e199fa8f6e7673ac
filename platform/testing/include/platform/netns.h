// Network namespaces of a test's own: a "card" namespace and a "gateway" namespace joined by a
// veth pair, so that tests send echo requests to addresses that exist nowhere else. The
// namespaces go with the object; ones left by a test process that died go at the next start.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/owned_fd.h"

namespace platform::testing {

// Runs a program from its argv (no shell) and waits for it, at most `bound_ms`; its exit code,
// or -1 when it could not be run or did not end in time.
int RunProgram(const std::vector<std::string>& argv, int bound_ms = 20000);

// Moves the calling thread into a network namespace and back when it goes. Children the thread
// starts meanwhile live in that namespace.
class ScopedNamespaceEntry {
 public:
  explicit ScopedNamespaceEntry(const std::string& namespace_name);
  ~ScopedNamespaceEntry();
  ScopedNamespaceEntry(const ScopedNamespaceEntry&) = delete;
  ScopedNamespaceEntry& operator=(const ScopedNamespaceEntry&) = delete;
  bool entered() const { return entered_; }

 private:
  OwnedFd previous_;
  bool entered_ = false;
};

class TestNetwork {
 public:
  static constexpr const char* kCard = "wcard0";
  static constexpr const char* kGatewaySide = "wgw0";
  static constexpr const char* kCardAddress = "10.201.7.2";
  static constexpr const char* kGatewayAddress = "10.201.7.1";

  // Null with `why_not` set where namespaces cannot be made (not root, no ip program).
  // `sysfs_root` receives a sysfs tree in which the card is a wired card with a device. The
  // namespaces' names begin with `prefix`, the process id and a counter.
  static std::unique_ptr<TestNetwork> Create(const std::filesystem::path& sysfs_root,
                                             std::string* why_not,
                                             const std::string& prefix = "wdlt");
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  const std::string& card_namespace() const { return card_ns_; }
  const std::string& gateway_namespace() const { return gateway_ns_; }

  // `ip -n <namespace> args...`; true when it succeeded.
  bool Ip(const std::string& namespace_name, const std::vector<std::string>& args) const;
  // Writes a file below /proc/sys/net inside the namespace ("ipv4/icmp_echo_ignore_all").
  bool NetSysctl(const std::string& namespace_name, const std::string& key,
                 const std::string& value) const;

  // One more card: `card` in the card namespace, its peer in the gateway namespace, with the
  // addresses of a /24 of their own and, with `gateway`, a route through the peer.
  bool AddCard(const std::string& card, const std::string& peer, const std::string& card_address,
               const std::string& peer_address, bool gateway) const;
  const std::filesystem::path& sysfs_root() const { return sysfs_root_; }

  // The gateway side stops answering echo requests, or answers again.
  bool SetGatewayAnswers(bool answers) const;
  // The gateway side's end of the link goes down: the card loses its carrier.
  bool SetGatewayLinkUp(bool up) const;

 private:
  TestNetwork() = default;
  std::string card_ns_;
  std::string gateway_ns_;
  std::filesystem::path sysfs_root_;
};

}  // namespace platform::testing
