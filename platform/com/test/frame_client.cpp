// The frame-writing caller of the tests, and the table of Invoke frames that once broke servers.
#include "frame_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/acceptor.h"
#include "platform/machine.h"
#include "remoting.h"
#include "scalar_size.h"

namespace com_testing {
namespace {

using platform::com::CallWriter;
using platform::com::internal::FrameHeader;
using platform::com::internal::FrameKind;
using platform::com::internal::RefTag;
using Clock = std::chrono::steady_clock;

// The wait covers a whole request rather than each frame: Request turns it into one deadline, so
// frames that are skipped do not extend it.
constexpr auto kReplyWait = std::chrono::seconds(60);

// Failure at any step comes back as a default OwnedFd, which the constructor recognises by a
// negative get().
platform::OwnedFd ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array and the copy below takes the NUL too, so a path as long as the array
  // is already refused: with 108 bytes the longest that passes is 107.
  if (path.size() >= sizeof address.sun_path)
    return platform::OwnedFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  platform::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return platform::OwnedFd();
  }
  return fd;
}

bool SendAll(int fd, const BYTE* data, size_t size) {
  while (size > 0) {
    // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a server
    // that hung up into an error return; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Fills `out` completely or fails. A size of 0 succeeds without touching the socket or the
// deadline, which is how a reply without a body gets through.
bool ReceiveAll(int fd, void* out, size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<BYTE*>(out);
  while (size > 0) {
    // Recomputed every round, as each partial read uses up time. The check for <= 0 must come
    // before poll, which takes a negative timeout as "wait forever"; less than a millisecond left
    // rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    ssize_t n = ::recv(fd, bytes, size, 0);
    // 0 means the peer closed the stream, so a frame cut off in the middle is a failure and not a
    // short result.
    if (n <= 0)
      return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Pairs lower-case digits into bytes and skips every other character, so "0c20 01" gives 0x0c,
// 0x20, 0x01. A blank does not reset a pending high digit, and a lone last digit is dropped.
Bytes FromHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0)
      continue;  // blanks between the fields
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<BYTE>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// VARIANT arrays inside one another, deeper than any value: the readers, copies and clears of
// the layer recurse once per level.
Bytes NestedArrays(int levels) {
  // The same field order as ArrayValue writes, 15 bytes with an element count of one: whatever
  // follows is that one element, so appending the level again nests one array deeper.
  const Bytes level = FromHex("0c20 01 0c00 0100 01000000 00000000");
  Bytes out;
  out.reserve(level.size() * static_cast<size_t>(levels) + 2);
  for (int i = 0; i < levels; ++i)
    out.insert(out.end(), level.begin(), level.end());
  out.push_back(0);  // VT_EMPTY at the bottom
  out.push_back(0);
  return out;
}

}  // namespace

// Does not report failure itself: when neither socket answers, fd_ stays negative, server_pid_
// stays 0 and each later request returns RPC_E_DISCONNECTED.
FrameClient::FrameClient(REFCLSID clsid) {
  std::string name = platform::com::GuidToString(clsid);
  // GuidToString puts braces around the text and the socket's name has none: 38 characters become
  // 36.
  std::string path =
      (platform::MachineRunDir() / "com" / (name.substr(1, name.size() - 2) + ".sock")).string();
  fd_ = ConnectTo(platform::OwnSocketPath(path).string());
  if (fd_.get() < 0)
    fd_ = ConnectTo(path);
  ucred cred{};
  socklen_t length = sizeof cred;
  // The kernel supplies these credentials, so the pid does not depend on anything the server
  // sends.
  if (fd_.get() >= 0 && ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0)
    server_pid_ = cred.pid;
}

// Sends one frame and blocks until its own reply arrives, so one request is open at a time.
// `reply` is filled for a failing result too, but left as it was when the connection fails.
HRESULT FrameClient::Request(BYTE kind, ULONGLONG oid, REFIID iid, ULONG method,
                             const Bytes& payload, Bytes* reply) {
  if (fd_.get() < 0)
    return RPC_E_DISCONNECTED;
  FrameHeader header{};
  header.kind = kind;
  header.impersonation_level = static_cast<BYTE>(RPC_C_IMP_LEVEL_IMPERSONATE);
  header.method = method;
  header.call_id = next_call_++;
  header.oid = oid;
  header.iid = iid;
  // The length counts header and payload but not itself; the receiving side below subtracts the
  // header in the same way.
  const ULONG length = static_cast<ULONG>(sizeof header + payload.size());
  Bytes frame(sizeof length + sizeof header);
  std::memcpy(frame.data(), &length, sizeof length);
  std::memcpy(frame.data() + sizeof length, &header, sizeof header);
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (!SendAll(fd_.get(), frame.data(), frame.size()))
    return RPC_E_DISCONNECTED;
  // Set after the send, so time spent sending is not part of the wait.
  const auto deadline = Clock::now() + kReplyWait;
  for (;;) {
    ULONG size = 0;
    FrameHeader answer{};
    // A size smaller than the header has to stop here: the unsigned subtraction for the body would
    // wrap round to a huge allocation.
    if (!ReceiveAll(fd_.get(), &size, sizeof size, deadline) || size < sizeof answer ||
        !ReceiveAll(fd_.get(), &answer, sizeof answer, deadline)) {
      return RPC_E_DISCONNECTED;
    }
    Bytes body(size - sizeof answer);
    if (!ReceiveAll(fd_.get(), body.data(), body.size(), deadline))
      return RPC_E_DISCONNECTED;
    // The body has been read by now even for a frame that is skipped. Skipping earlier would leave
    // its bytes in the stream, to be taken for the next length.
    if (answer.kind != static_cast<BYTE>(FrameKind::kReply) || answer.call_id != header.call_id)
      continue;
    if (reply != nullptr)
      *reply = std::move(body);
    return answer.hr;
  }
}

HRESULT FrameClient::Call(ULONGLONG oid, REFIID iid, ULONG method, const Bytes& payload,
                          Bytes* reply) {
  return Request(static_cast<BYTE>(FrameKind::kCall), oid, iid, method, payload, reply);
}

// Takes two round trips: the first gets the class object, the second calls CreateInstance on it.
// Method numbers leave out the three of IUnknown, so CreateInstance is 0 just as Invoke is 3.
ULONGLONG FrameClient::CreateObject(REFCLSID clsid, REFIID iid) {
  CallWriter request(nullptr);
  request.Guid(clsid);
  Bytes reply;
  if (FAILED(Request(static_cast<BYTE>(FrameKind::kGetClassObject), 0, IID_IClassFactory, 0,
                     request.data(), &reply))) {
    return 0;
  }
  const ULONGLONG factory = ObjectIn(reply);
  CallWriter create(nullptr);
  create.Guid(iid);
  if (factory == 0 || FAILED(Call(factory, IID_IClassFactory, 0, create.data(), &reply)))
    return 0;
  return ObjectIn(reply);
}

// A reply with any other tag names no object here. ok() is asked after the read, so a reply that
// ends inside the id also gives 0.
ULONGLONG FrameClient::ObjectIn(const Bytes& reply) {
  platform::com::CallReader in(nullptr, reply);
  if (in.U8() != static_cast<BYTE>(RefTag::kSenders))
    return 0;
  ULONGLONG oid = in.U64();
  return in.ok() ? oid : 0;
}

size_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, resident = 0;
  // The first two fields of statm are total and resident size, both in pages: 300 resident pages
  // of 4096 bytes make 1228800.
  if (!(statm >> pages >> resident))
    return 0;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

Bytes InvokePayload(const Member& member, const std::vector<Argument>& arguments) {
  CallWriter w(nullptr);
  w.I32(member.id);
  w.U32(LOCALE_USER_DEFAULT);
  w.U16(member.flags);
  w.U32(static_cast<ULONG>(arguments.size()));
  for (const Argument& a : arguments) {
    w.U8(a.by_reference ? 1 : 0);
    if (a.by_reference)
      w.U16(a.referenced);
    // The value goes in as raw bytes, past the writer's own VARIANT encoding; that is what lets a
    // malformed one travel.
    w.data().insert(w.data().end(), a.value.begin(), a.value.end());
  }
  const bool put = (member.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // A put carries one named argument, DISPID_PROPERTYPUT, after the count; other calls carry a
  // count of 0 and no name.
  w.U32(put ? 1 : 0);
  if (put)
    w.I32(DISPID_PROPERTYPUT);
  w.U8(1);  // the result is wanted
  w.U8(1);  // and the exception
  return w.data();
}

// `vt` and `element` are written as given and need not agree; the bad arguments rely on that. With
// VT_UI1 and 16 the result is 15 bytes of fields and 16 of zeros.
Bytes ArrayValue(VARTYPE vt, VARTYPE element, ULONG count) {
  CallWriter w(nullptr);
  w.U16(vt);
  w.U8(1);
  w.U16(element);
  w.U16(1);
  w.U32(count);
  w.I32(0);
  w.data().resize(w.data().size() + count * platform::com::internal::ScalarSize(element));
  return w.data();
}

const std::vector<BadArgument>& BadArguments() {
  // Built on the first call and kept until the process ends. The nested entry alone takes 200000 *
  // 15 + 2 = 3000002 bytes.
  static const std::vector<BadArgument> arguments = {
      {"a reference to an array whose value is typed as a reference",
       {true, 0x6003, FromHex("0360 01 0300 0100 01000000 00000000 05000000")}},
      {"an array typed as a reference, by value",
       {false, VT_EMPTY, ArrayValue(0x6011, VT_UI1, 16)}},
      {"an array of a type that does not exist", {false, VT_EMPTY, ArrayValue(0x2FFF, VT_UI1, 16)}},
      {"a vector of arrays", {false, VT_EMPTY, ArrayValue(0x3011, VT_UI1, 16)}},
      {"an array of nothing", {false, VT_EMPTY, ArrayValue(VT_ARRAY, VT_UI1, 16)}},
      {"texts that are numbers", {false, VT_EMPTY, ArrayValue(VT_ARRAY | VT_BSTR, VT_I4, 4)}},
      {"a VARIANT array holding a reference",
       {false, VT_EMPTY,
        Concat(FromHex("0c20 01 0c00 0100 01000000 00000000"), ArrayValue(0x6011, VT_UI1, 16))}},
      {"VARIANT arrays nested 200000 deep", {false, VT_EMPTY, NestedArrays(200000)}},
      {"a reference to a reference to a VARIANT", {true, 0x400C, FromHex("0000")}},
      {"a reference to a reference to a text", {true, 0x4008, FromHex("0000")}},
      {"a reference to a type that does not exist", {true, 0x0FFF, FromHex("0000")}},
  };
  return arguments;
}

std::vector<BadFrame> BadInvokeFrames(const Member& member) {
  std::vector<BadFrame> frames;
  for (const BadArgument& bad : BadArguments()) {
    // The same bad argument fills every place. A member that takes 0 arguments would get frames
    // with nothing bad in them, so aim at one that takes at least one.
    std::vector<Argument> arguments(member.arguments, bad.argument);
    frames.push_back({bad.what, InvokePayload(member, arguments)});
  }
  return frames;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  char text[4];
  for (BYTE b : bytes) {
    // Two digits and the NUL fit in `text`; the padding keeps 0x0a as "0a", so FromHex could read
    // the result back.
    std::snprintf(text, sizeof text, "%02x", b);
    out += text;
  }
  return out;
}

void ExpectBadFramesRefused(FrameClient& client, ULONGLONG oid, const Member& member) {
  for (const BadFrame& frame : BadInvokeFrames(member)) {
    const HRESULT hr = client.Call(oid, IID_IDispatch, kInvokeMethod, frame.payload);
    // RPC_E_DISCONNECTED is a failure code as well, but it comes from the client when the server
    // is gone, so it must not pass for a refusal.
    EXPECT_TRUE(FAILED(hr) && hr != RPC_E_DISCONNECTED)
        << frame.what << " to " << member.id << ": 0x" << std::hex << hr;
    // Method 0 of IDispatch is GetTypeInfoCount, which has no in parameters. ASSERT leaves the
    // function at the first server that stops answering, as the remaining frames would tell
    // nothing more.
    ASSERT_EQ(client.Call(oid, IID_IDispatch, 0, {}), S_OK) << "after " << frame.what;
  }
}

void ExpectFlatMemory(FrameClient& client, ULONGLONG oid, int calls) {
  constexpr ULONG kArray = 1u << 20;
  const pid_t pid = client.server_pid();
  // Sends one payload `calls` times and returns the change in the server's resident set, signed
  // because it can shrink.
  auto growth = [&](VARTYPE vt) {
    const Bytes payload =
        InvokePayload(kNoMember, {{false, VT_EMPTY, ArrayValue(vt, VT_UI1, kArray)}});
    const long long before = static_cast<long long>(ResidentBytes(pid));
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
      const HRESULT hr = client.Call(oid, IID_IDispatch, kInvokeMethod, payload);
      // Leaving early keeps `answered` below `calls`, so a server that died fails the check after
      // the loop.
      if (hr == RPC_E_DISCONNECTED)
        break;
      answered += FAILED(hr) ? 1 : 0;
    }
    EXPECT_EQ(answered, calls) << "calls with 0x" << std::hex << vt << " answered with failures";
    return static_cast<long long>(ResidentBytes(pid)) - before;
  };
  growth(VT_ARRAY | VT_UI1);  // the allocator's caches fill first
  const long long plain = growth(VT_ARRAY | VT_UI1);
  // What the server would gain by keeping every array: 200 calls make 209715200 bytes. Half of
  // that above the plain run is the limit, which leaves room for allocator noise and still catches
  // one array lost per call.
  const long long leaked = static_cast<long long>(calls) * kArray;
  for (VARTYPE vt : {VARTYPE(VT_BYREF | VT_ARRAY | VT_UI1), VARTYPE(VT_ARRAY | 0x0FFF)}) {
    EXPECT_LT(growth(vt), plain + leaked / 2)
        << "0x" << std::hex << vt << "; plain arrays: " << std::dec << plain << " bytes";
  }
}

}  // namespace com_testing
