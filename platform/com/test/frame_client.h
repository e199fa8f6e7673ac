// A caller that writes the call frames of the COM layer itself, on the socket of a running local
// server, and the IDispatch::Invoke frames no proxy writes: the tests send them to the real
// servers and check that each is refused and the server lives on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/owned_fd.h"

namespace com_testing {

using Bytes = std::vector<BYTE>;

class FrameClient {
 public:
  // Connects to the server that offers `clsid` in this machine root, at root's own socket when
  // it has one; connected() false when nothing answers.
  explicit FrameClient(REFCLSID clsid);

  bool connected() const { return fd_.get() >= 0; }
  // The process that accepted the connection: the server.
  pid_t server_pid() const { return server_pid_; }

  // An object of the class, made through its class object: its id in the server, 0 on failure.
  ULONGLONG CreateObject(REFCLSID clsid, REFIID iid);
  // Method `method` of `iid` on the object `oid`, `payload` its in parameters as they travel: the
  // call's result, RPC_E_DISCONNECTED when the server hung up or no reply came in 60 s.
  HRESULT Call(ULONGLONG oid, REFIID iid, ULONG method, const Bytes& payload,
               Bytes* reply = nullptr);
  // The object a reply names (as a class object's or CreateInstance's reply does); 0 for none.
  static ULONGLONG ObjectIn(const Bytes& reply);

 private:
  HRESULT Request(BYTE kind, ULONGLONG oid, REFIID iid, ULONG method, const Bytes& payload,
                  Bytes* reply);

  platform::OwnedFd fd_;
  pid_t server_pid_ = 0;
  ULONGLONG next_call_ = 1;
};

// The resident set of a process in bytes, from /proc; 0 when it is gone.
size_t ResidentBytes(pid_t pid);

// ---- IDispatch::Invoke frames -------------------------------------------------------------------

inline constexpr ULONG kInvokeMethod = 3;  // the method number of Invoke in IDispatch's stub

// A member to aim the frames at: its DISPID, how it is invoked and its number of arguments.
struct Member {
  DISPID id;
  WORD flags;
  UINT arguments;
};
// No object has it: the call reads its arguments and answers DISP_E_MEMBERNOTFOUND.
inline constexpr Member kNoMember{0x7FFF, DISPATCH_METHOD, 1};

// One argument as it travels: the by-reference flag, the referenced type, the value.
struct Argument {
  bool by_reference = false;
  VARTYPE referenced = VT_EMPTY;
  Bytes value;  // a VARIANT as CallWriter::Variant writes it
};

// The in parameters of an Invoke of `member` with these arguments (in DISPPARAMS order), a
// property put naming its one argument.
Bytes InvokePayload(const Member& member, const std::vector<Argument>& arguments);

// A VARIANT typed `vt` whose value is a one-dimensional array of `count` elements of
// `element` type (zeros), as the wire carries it.
Bytes ArrayValue(VARTYPE vt, VARTYPE element, ULONG count);

// Arguments that once broke a server: each what it is, and its bytes.
struct BadArgument {
  const char* what;
  Argument argument;
};
const std::vector<BadArgument>& BadArguments();

// Every bad argument aimed at `member`, as many of it as the member takes.
struct BadFrame {
  std::string what;
  Bytes payload;
};
std::vector<BadFrame> BadInvokeFrames(const Member& member);

// Text of bytes for failure messages and the fuzz corpora: "630000000000...".
std::string Hex(const Bytes& bytes);

// ---- What the tests expect of a server ----------------------------------------------------------

// Every bad frame aimed at `member` of the object `oid` (an IDispatch) is answered with a
// failure, and after each the server still answers a good call.
void ExpectBadFramesRefused(FrameClient& client, ULONGLONG oid, const Member& member);
// Over `calls` calls that each bring a 1 MiB array in a VARIANT typed as a reference, or of a
// type that does not exist, the server's memory grows no more than over as many calls with a
// plain VT_ARRAY|VT_UI1 one (each call answered DISP_E_MEMBERNOTFOUND or refused).
void ExpectFlatMemory(FrameClient& client, ULONGLONG oid, int calls = 200);

}  // namespace com_testing
