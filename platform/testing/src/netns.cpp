// Network namespaces made with the ip program; the test's thread enters them with setns.
#include "platform/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace platform::testing {

namespace {

namespace fs = std::filesystem;

// An absolute path, because posix_spawn does not search PATH; Create tests this same path for
// execute permission before using it.
constexpr const char* kIp = "/usr/sbin/ip";

// Namespaces of test processes that have died: a crashed test must not leave them forever.
void RemoveStaleNamespaces(const std::string& prefix) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0)
      continue;
    // The digits after the prefix are the maker's process id, and atol stops at the letter behind
    // them: with prefix "t", "t4321n0c" gives 4321. A name without a number gives 0 and is left
    // alone, as is one whose id belongs to a running process.
    pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
      RunProgram({kIp, "netns", "del", name});
  }
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// Runs argv[0] without a shell and polls for its end every 5 ms until bound_ms is over. argv must
// not be empty. A normal exit gives its code; a failed start, an end by a signal or a time-out
// gives -1.
int RunProgram(const std::vector<std::string>& argv, int bound_ms) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// setns moves the calling thread alone, so an entry must be made and destroyed on the same thread.
// The old namespace is opened first: without a way back, the thread does not enter the new one.
ScopedNamespaceEntry::ScopedNamespaceEntry(const std::string& namespace_name)
    : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  OwnedFd target(::open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC));
  entered_ = previous_.valid() && target.valid() && ::setns(target.get(), CLONE_NEWNET) == 0;
}

ScopedNamespaceEntry::~ScopedNamespaceEntry() {
  if (entered_)
    ::setns(previous_.get(), CLONE_NEWNET);
}

std::unique_ptr<TestNetwork> TestNetwork::Create(const fs::path& sysfs_root, std::string* why_not,
                                                 const std::string& prefix) {
  auto fail = [why_not](const std::string& reason) -> std::unique_ptr<TestNetwork> {
    if (why_not != nullptr)
      *why_not = reason;
    return nullptr;
  };
  if (::geteuid() != 0)
    return fail("network namespaces need root; this test runs only as root");
  if (::access(kIp, X_OK) != 0)
    return fail("the ip program (iproute2) is not installed");
  RemoveStaleNamespaces(prefix);
  static std::atomic<int> counter{0};
  // The process id lets RemoveStaleNamespaces find the owner later, and the counter keeps several
  // networks of one process apart: process 4321 makes names ending in "4321n0c" and "4321n0g",
  // then "4321n1c" and "4321n1g".
  const std::string stem = prefix + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  std::unique_ptr<TestNetwork> network(new TestNetwork());
  network->card_ns_ = stem + "c";
  network->gateway_ns_ = stem + "g";
  // A name is cleared when its namespace was not made, so the destructor, which also runs on each
  // failed return from here on, deletes just what was made.
  if (RunProgram({kIp, "netns", "add", network->card_ns_}) != 0) {
    network->card_ns_.clear();
    network->gateway_ns_.clear();
    return fail("cannot make a network namespace (ip netns add failed)");
  }
  if (RunProgram({kIp, "netns", "add", network->gateway_ns_}) != 0) {
    network->gateway_ns_.clear();
    return fail("cannot make a second network namespace");
  }
  network->sysfs_root_ = sysfs_root;
  const std::string& card = network->card_ns_;
  const std::string& gateway = network->gateway_ns_;
  // The order matters: the pair must exist before it gets addresses, and the default route comes
  // last because the kernel accepts it only when the card is up and the gateway reachable through
  // it.
  const bool made =
      network->Ip(card, {"link", "add", kCard, "type", "veth", "peer", "name", kGatewaySide,
                         "netns", gateway}) &&
      network->Ip(card, {"link", "set", "lo", "up"}) &&
      network->Ip(gateway, {"link", "set", "lo", "up"}) &&
      network->Ip(card, {"address", "add", std::string(kCardAddress) + "/24", "dev", kCard}) &&
      network->Ip(gateway,
                  {"address", "add", std::string(kGatewayAddress) + "/24", "dev", kGatewaySide}) &&
      network->Ip(card, {"link", "set", kCard, "up"}) &&
      network->Ip(gateway, {"link", "set", kGatewaySide, "up"}) &&
      network->Ip(card, {"route", "add", "default", "via", kGatewayAddress, "dev", kCard});
  if (!made)
    return fail("cannot set up the veth pair between the test's namespaces");
  // The card is a wired card with a device behind it; the loopback is what it is.
  const fs::path net = sysfs_root / "class" / "net";
  std::error_code ec;
  // create_directories returns true only when it makes something, so a sysfs_root that already
  // holds the card's device folder fails here.
  if (!WriteFile(net / kCard / "type", "1\n") || !WriteFile(net / "lo" / "type", "772\n") ||
      !fs::create_directories(net / kCard / "device", ec))
    return fail("cannot write the sysfs tree of the test network");
  return network;
}

TestNetwork::~TestNetwork() {
  // Deleting a namespace deletes its end of the veth pair, and with it the other end.
  if (!card_ns_.empty())
    RunProgram({kIp, "netns", "del", card_ns_});
  if (!gateway_ns_.empty())
    RunProgram({kIp, "netns", "del", gateway_ns_});
}

// Stops at the first step that fails and undoes nothing; links made so far go with the namespaces.
// Both addresses get a /24 prefix, so they must lie in one such subnet for the two ends to reach
// each other.
bool TestNetwork::AddCard(const std::string& card, const std::string& peer,
                          const std::string& card_address, const std::string& peer_address,
                          bool gateway) const {
  const fs::path folder = sysfs_root_ / "class" / "net" / card;
  std::error_code ec;
  return Ip(card_ns_,
            {"link", "add", card, "type", "veth", "peer", "name", peer, "netns", gateway_ns_}) &&
         Ip(card_ns_, {"address", "add", card_address + "/24", "dev", card}) &&
         Ip(gateway_ns_, {"address", "add", peer_address + "/24", "dev", peer}) &&
         Ip(card_ns_, {"link", "set", card, "up"}) &&
         Ip(gateway_ns_, {"link", "set", peer, "up"}) &&
         (!gateway || Ip(card_ns_, {"route", "add", "192.0.2.0/24", "via", peer_address})) &&
         WriteFile(folder / "type", "1\n") && fs::create_directories(folder / "device", ec);
}

bool TestNetwork::Ip(const std::string& namespace_name,
                     const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kIp, "-n", namespace_name};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv) == 0;
}

bool TestNetwork::NetSysctl(const std::string& namespace_name, const std::string& key,
                            const std::string& value) const {
  bool written = false;
  // A thread of its own: the file is opened in the namespace of the opening thread.
  std::thread writer([&] {
    ScopedNamespaceEntry entry(namespace_name);
    if (!entry.entered())
      return;
    std::ofstream out("/proc/sys/net/" + key);
    out << value << "\n";
    // Flushed so that a value the kernel refuses shows in the stream's state before that is read.
    out.flush();
    written = static_cast<bool>(out);
  });
  writer.join();
  return written;
}

// The value is inverted: the setting tells the kernel to ignore pings, so answering is "0". The
// link stays up either way.
bool TestNetwork::SetGatewayAnswers(bool answers) const {
  return NetSysctl(gateway_ns_, "ipv4/icmp_echo_ignore_all", answers ? "0" : "1");
}

// Taking down one end of a veth pair also takes the carrier from the other, so the card loses its
// link without being changed itself.
bool TestNetwork::SetGatewayLinkUp(bool up) const {
  return Ip(gateway_ns_, {"link", "set", kGatewaySide, up ? "up" : "down"});
}

}  // namespace platform::testing
