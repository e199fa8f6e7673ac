// The frames between the client library and wmid over the Unix stream socket.
//
// A frame is a 12-byte header (magic "WMI1" as 4 bytes, version u16, operation u16, payload
// length u32) and the payload in the codec's form. Every request payload starts with the
// namespace, the call flags and the call context; every response starts with the HRESULT.
// One request at a time on a connection; a client opens more connections for concurrent calls.
// Object lists (EnumClasses, EnumInstances, ExecQuery) come in several frames of the request's
// operation, so that the client reads while wmid still writes; see ListFrameWriter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/codec.h"

namespace platform::wmi::protocol {

// 2: an instance read from the repository goes with the user who stored it.
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::uint32_t kMaxPayload = 64u << 20;
inline constexpr std::size_t kHeaderSize = 12;

enum class Op : std::uint16_t {
  kConnect = 1,         // -> (nothing)
  kGetObject = 2,       // path -> object
  kPutClass = 3,        // class declaration -> (nothing)
  kDeleteClass = 4,     // class name -> (nothing)
  kEnumClasses = 5,     // superclass -> object list
  kPutInstance = 6,     // instance -> relative path
  kDeleteInstance = 7,  // path -> (nothing)
  kEnumInstances = 8,   // class name -> object list
  kExecQuery = 9,       // language, query text -> object list
  kExecMethod = 10,     // path, method, has-in + instance -> has-out + class + instance
  // wmid -> client, in place of an answer: the connection sent no request in its time and is
  // closed; whatever the client sends on it now goes unread (WBEM_E_TIMED_OUT).
  kClosing = 0xFFFF,
};

// The call context travels by value with each call.
using Context = std::vector<std::pair<std::string, Value>>;

struct RequestHead {
  std::string nameSpace;
  LONG flags = 0;
  Context context;
};

void WriteHead(Writer& w, const RequestHead& head);
bool ReadHead(Reader& r, RequestHead* head);

// An object on the wire: a class (genus 1) or an instance of a class (genus 2).
struct WireObject {
  std::shared_ptr<const ClassDef> classDef;
  std::shared_ptr<const Instance> instance;  // null for a class
};

void WriteObject(Writer& w, const WireObject& object);
bool ReadObject(Reader& r, WireObject* object);

// A list reply is cut into frames of about this many bytes (one object never spans two). The
// first frames are smaller, from kFirstListFrameBytes doubling, so that the client starts
// reading while the rest is still written.
inline constexpr std::size_t kListFrameBytes = 32u << 10;
inline constexpr std::size_t kFirstListFrameBytes = 4u << 10;

// Writes an object list as a stream of frames. Each frame payload is the HRESULT
// (WBEM_S_NO_ERROR) and entries, each a tag: a class first used here (it takes the next
// index), an object (class index, then none, an instance, or an instance and the user who
// stored it), and last the frame's end: more frames follow, or the list is complete. A
// failure after the first frame is a frame with its HRESULT alone, and ends the list.
class ListFrameWriter {
 public:
  // `emit` gets each frame's payload; false (the peer is gone, the frame cannot be held) ends
  // the list: Add and Finish give false from then on.
  explicit ListFrameWriter(std::function<bool(std::vector<std::uint8_t>&)> emit);
  bool Add(const WireObject& object) { return Add(object.classDef, object.instance.get()); }
  // A class (instance null) or an instance of `cls`. The class may go once it is added: a
  // class made later, wherever it lies, is never taken for it.
  bool Add(const std::shared_ptr<const ClassDef>& cls, const Instance* instance);
  bool Finish();

 private:
  void Start();
  bool Emit(std::uint8_t end);

  std::function<bool(std::vector<std::uint8_t>&)> emit_;
  // By the class's own control block, which a weak reference keeps from being reused: an
  // address alone may come back for another class once the first is freed.
  std::map<std::weak_ptr<const ClassDef>, std::uint32_t, std::owner_less<>> index_;
  Writer frame_;
  std::size_t frameBytes_ = kFirstListFrameBytes;
  bool failed_ = false;
};

// Reads the frames of one list reply, keeping the classes of earlier frames.
class ListFrameReader {
 public:
  // One frame's payload after its HRESULT: appends its objects to `out` and tells whether the
  // list is complete. false on a malformed frame.
  bool Read(Reader& r, std::vector<WireObject>* out, bool* complete);

 private:
  std::vector<std::shared_ptr<const ClassDef>> classes_;
};

// The largest request payload wmid reads for an operation. Callers outside the admin group
// may not write, so their writes need no more than the request head; their other requests are
// small too. Keeps what one local user can make the service allocate low.
inline constexpr std::uint32_t kUnprivilegedWriteLimit = 64u << 10;
inline constexpr std::uint32_t kUnprivilegedLimit = 1u << 20;
std::uint32_t RequestLimit(Op op, bool privileged);

// Blocking frame I/O on a stream socket. false on a closed or failed connection, a wrong
// magic or version, or a payload above kMaxPayload. The payload buffer grows as the bytes
// arrive, so an announced size costs nothing until it is sent.
bool SendFrame(int fd, Op op, const std::vector<std::uint8_t>& payload);
// The same, but the whole frame must be taken within `limit`: a peer that reads nothing, or
// only a trickle, fails the send when the time is up.
bool SendFrameWithin(int fd, Op op, const std::vector<std::uint8_t>& payload,
                     std::chrono::milliseconds limit);
bool ReceiveFrame(int fd, Op* op, std::vector<std::uint8_t>* payload);
// wmid's side: a request above RequestLimit(op, privileged) fails before its payload is read.
bool ReceiveRequest(int fd, bool privileged, Op* op, std::vector<std::uint8_t>* payload);
// As above; `admit` is asked about the announced payload size before any of it is read, and a
// size it refuses fails the request like one above the limit.
bool ReceiveRequest(int fd, bool privileged, Op* op, std::vector<std::uint8_t>* payload,
                    const std::function<bool(std::uint32_t size)>& admit);

// wmid's side with a deadline: the whole request must have come by `deadline`. kSilent when
// not one byte of it came by then (the peer said nothing), kFailed for every other failure.
enum class Received { kRequest, kSilent, kFailed };
Received ReceiveRequestBy(int fd, bool privileged, Op* op, std::vector<std::uint8_t>* payload,
                          const std::function<bool(std::uint32_t size)>& admit,
                          std::chrono::steady_clock::time_point deadline);
// Tells a silent connection that it is closed (a kClosing frame, sent only when the socket
// takes it at once).
bool SendClosing(int fd);

// Where wmid listens and keeps its files, under the machine root's run folder.
std::filesystem::path RunDir();
std::filesystem::path SocketPath();
std::filesystem::path PidPath();

}  // namespace platform::wmi::protocol
