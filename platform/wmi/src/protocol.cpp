// Frame I/O and the shared pieces of request and response payloads.
#include "platform/wmi/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/machine.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "platform/wmi/status.h"

namespace platform::wmi::protocol {
namespace {

// Carries messages over a socket as frames and encodes the payload parts that requests and replies
// share. A frame is a header with magic, version, operation and payload size, then the payload;
// SendFrameBy and ReceiveWithin do all the frame I/O, and the public functions differ in the
// deadline, size limit and admission check they pass. Each Write function has a Read function that
// must take the same fields in the same order. ListFrameWriter and ListFrameReader spread one list
// over several frames and number its classes alike, so one reader must get all frames of a list in
// order.
constexpr char kMagic[4] = {'W', 'M', 'I', '1'};

// With a deadline, the bytes must all have come by then.
bool ReadAll(int fd, std::uint8_t* data, std::size_t size,
             const std::chrono::steady_clock::time_point* deadline = nullptr) {
  // The socket may hand over fewer bytes than asked for, so this goes on until the full size is
  // there. A size of zero succeeds without touching the socket.
  while (size > 0) {
    if (deadline != nullptr) {
      // Rounded up: the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      // Tested before each wait, so bytes still missing when the time is up are not taken even if
      // they are ready to read.
      if (left.count() <= 0)
        return false;
      // The cap keeps the wait within poll's int argument; a longer one goes on in the next round,
      // so 150 seconds take waits of at most 60, 60 and 30.
      int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR)
        return false;
      // After a timeout or a signal the time left is worked out anew.
      if (ready <= 0)
        continue;
    }
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means the peer closed before everything came. Bytes already read are gone from the
    // stream, so after a failure the connection no longer stands at the start of a frame.
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A resolved class goes with its superclass chain, which the codec's stored form leaves out.
void WriteResolvedClass(Writer& w, const ClassDef& c) {
  w.Class(c);
  w.U32(static_cast<std::uint32_t>(c.derivation.size()));
  for (const std::string& name : c.derivation)
    w.Str(name);
  // Which inherited properties have a default of the class's own, by their index.
  std::vector<std::uint32_t> own;
  for (std::size_t i = 0; i < c.properties.size(); ++i) {
    if (c.properties[i].ownDefault)
      own.push_back(static_cast<std::uint32_t>(i));
  }
  // The count goes first, then the indexes: if the second and fourth properties have their own
  // default, 2, 1, 3 is written.
  w.U32(static_cast<std::uint32_t>(own.size()));
  for (std::uint32_t i : own)
    w.U32(i);
}

bool ReadResolvedClass(Reader& r, ClassDef* c) {
  std::uint32_t n;
  // The count comes from the peer, so it is checked against what the reader can still hold before
  // the loop relies on it.
  if (!r.Class(c) || !r.U32(&n) || !r.Fits(n, 4))
    return false;
  c->derivation.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string name;
    if (!r.Str(&name))
      return false;
    c->derivation.push_back(std::move(name));
  }
  if (!r.U32(&n) || !r.Fits(n, 4))
    return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t index;
    // An index past the properties just read would write outside the vector, so it fails the whole
    // class.
    if (!r.U32(&index) || index >= c->properties.size())
      return false;
    c->properties[index].ownDefault = true;
  }
  return true;
}

}  // namespace

void WriteHead(Writer& w, const RequestHead& head) {
  w.Str(head.nameSpace);
  w.I32(head.flags);
  w.U32(static_cast<std::uint32_t>(head.context.size()));
  for (const auto& [name, value] : head.context) {
    w.Str(name);
    w.Val(value);
  }
}

bool ReadHead(Reader& r, RequestHead* head) {
  std::uint32_t n;
  if (!r.Str(&head->nameSpace) || !r.I32(&head->flags) || !r.U32(&n))
    return false;
  // Both checks must come before the resize, which allocates for the announced count. At most 4096
  // entries are taken, each counted as at least 5 bytes.
  if (n > 4096 || !r.Fits(n, 4 + 1))
    return false;
  head->context.resize(n);
  for (auto& [name, value] : head->context) {
    if (!r.Str(&name) || !r.Val(&value))
      return false;
  }
  return true;
}

namespace {

// How an object's instance goes: none, the instance, or the instance and the user who stored
// it.
constexpr std::uint8_t kNoInstance = 0;
constexpr std::uint8_t kInstance = 1;
// ReadInstance refuses any kind above this one, so it must stay the highest value.
constexpr std::uint8_t kStoredInstance = 2;

void WriteInstance(Writer& w, const Instance* instance) {
  if (instance == nullptr) {
    w.U8(kNoInstance);
    return;
  }
  // The kind tells whether a user ID follows. The test is for presence, not value, so an ID of 0
  // is still sent.
  w.U8(instance->storedBy ? kStoredInstance : kInstance);
  w.Inst(*instance);
  if (instance->storedBy)
    w.U32(*instance->storedBy);
}

// No instance is a success that leaves *out null, so callers must look at both the result and the
// pointer. *out is set only once the instance has been read in full.
bool ReadInstance(Reader& r, std::shared_ptr<const Instance>* out) {
  out->reset();
  std::uint8_t kind;
  if (!r.U8(&kind) || kind > kStoredInstance)
    return false;
  if (kind == kNoInstance)
    return true;
  auto inst = std::make_shared<Instance>();
  if (!r.Inst(inst.get()))
    return false;
  if (kind == kStoredInstance) {
    std::uint32_t owner;
    if (!r.U32(&owner))
      return false;
    inst->storedBy = owner;
  }
  *out = std::move(inst);
  return true;
}

}  // namespace

void WriteObject(Writer& w, const WireObject& object) {
  // The class is dereferenced without a test and must be set; the instance may be null.
  WriteResolvedClass(w, *object.classDef);
  WriteInstance(w, object.instance.get());
}

bool ReadObject(Reader& r, WireObject* object) {
  auto cls = std::make_shared<ClassDef>();
  if (!ReadResolvedClass(r, cls.get()))
    return false;
  object->classDef = std::move(cls);
  return ReadInstance(r, &object->instance);
}

namespace {
// These values go over the wire, and the last two end a frame: one says that another follows, the
// other that the list is done.
enum ListTag : std::uint8_t { kClassEntry = 1, kObjectEntry = 2, kMoreFrames = 3, kListEnd = 4 };
}  // namespace

ListFrameWriter::ListFrameWriter(std::function<bool(std::vector<std::uint8_t>&)> emit)
    : emit_(std::move(emit)) {
  Start();
}

// Each frame of a list opens with a status. ListFrameReader::Read starts at the first tag, so its
// caller must have taken the status off before.
void ListFrameWriter::Start() {
  frame_.bytes().clear();
  frame_.I32(WBEM_S_NO_ERROR);
}

bool ListFrameWriter::Emit(std::uint8_t end) {
  frame_.U8(end);
  // A failed emit is remembered, and Add and Finish then send nothing more.
  failed_ = !emit_(frame_.bytes());
  // The threshold doubles with each frame up to kListFrameBytes, so the first objects go out early
  // and a long list still travels in large frames.
  frameBytes_ = std::min(frameBytes_ * 2, kListFrameBytes);
  Start();
  return !failed_;
}

bool ListFrameWriter::Add(const std::shared_ptr<const ClassDef>& cls, const Instance* instance) {
  if (failed_)
    return false;
  // A new class gets the count of classes before it as its number. The index is kept across
  // frames, so a class is sent once per list: objects of A, A and B go as class A, object 0,
  // object 0, class B, object 1.
  auto [it, added] = index_.emplace(cls, static_cast<std::uint32_t>(index_.size()));
  if (added) {
    frame_.U8(kClassEntry);
    WriteResolvedClass(frame_, *cls);
  }
  frame_.U8(kObjectEntry);
  frame_.U32(it->second);
  WriteInstance(frame_, instance);
  // The size is tested after the entry is written, so a frame may pass the threshold by one entry
  // but never splits one.
  return frame_.bytes().size() < frameBytes_ || Emit(kMoreFrames);
}

// The end mark goes out even when nothing was added, so an empty list is still one frame.
bool ListFrameWriter::Finish() {
  return !failed_ && Emit(kListEnd);
}

// Takes one frame and appends its objects to *out. The classes stay in the reader for later
// frames, and after a failure *out may hold objects read before it.
bool ListFrameReader::Read(Reader& r, std::vector<WireObject>* out, bool* complete) {
  for (;;) {
    std::uint8_t tag;
    if (!r.U8(&tag))
      return false;
    switch (tag) {
      case kClassEntry: {
        auto c = std::make_shared<ClassDef>();
        if (!ReadResolvedClass(r, c.get()))
          return false;
        classes_.push_back(std::move(c));
        break;
      }
      case kObjectEntry: {
        std::uint32_t c;
        // Only a class that has already arrived can be named, which holds because the writer puts
        // a class ahead of its first object.
        if (!r.U32(&c) || c >= classes_.size())
          return false;
        WireObject o;
        o.classDef = classes_[c];
        if (!ReadInstance(r, &o.instance))
          return false;
        out->push_back(std::move(o));
        break;
      }
      case kMoreFrames:
      case kListEnd:
        *complete = tag == kListEnd;
        // Anything left after the end mark makes the frame invalid.
        return r.AtEnd();
      default:
        return false;
    }
  }
}

namespace {

using FrameClock = std::chrono::steady_clock;

// Header and payload go out together, without copying the payload next to its header. With a
// deadline the socket is written without blocking and waited on for what time is left.
bool SendFrameBy(int fd, Op op, const std::vector<std::uint8_t>& payload,
                 const FrameClock::time_point* deadline) {
  // Refused before any byte is sent, so the stream is still in step afterwards.
  if (payload.size() > kMaxPayload)
    return false;
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, 4);
  header[4] = static_cast<std::uint8_t>(kVersion & 0xFF);
  header[5] = static_cast<std::uint8_t>(kVersion >> 8);
  auto code = static_cast<std::uint16_t>(op);
  header[6] = static_cast<std::uint8_t>(code & 0xFF);
  header[7] = static_cast<std::uint8_t>(code >> 8);
  auto size = static_cast<std::uint32_t>(payload.size());
  // Low byte first, as with the version and operation above: a size of 300 goes out as 44, 1, 0,
  // 0.
  for (int i = 0; i < 4; ++i)
    header[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  const std::size_t total = kHeaderSize + payload.size();
  // A peer that has closed then gives an error here instead of a SIGPIPE, which by default ends
  // the process.
  const int flags = MSG_NOSIGNAL | (deadline != nullptr ? MSG_DONTWAIT : 0);
  std::size_t sent = 0;
  while (sent < total) {
    iovec left[2];
    int parts = 0;
    // The parts are rebuilt for each call from the count sent so far. Once the header and 100
    // payload bytes are out, a single part is left, starting at payload byte 100.
    if (sent < kHeaderSize)
      left[parts++] = {header + sent, kHeaderSize - sent};
    const std::size_t payload_sent = sent > kHeaderSize ? sent - kHeaderSize : 0;
    if (payload_sent < payload.size())
      left[parts++] = {const_cast<std::uint8_t*>(payload.data()) + payload_sent,
                       payload.size() - payload_sent};
    msghdr message{};
    message.msg_iov = left;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(parts);
    ssize_t n = ::sendmsg(fd, &message, flags);
    if (n < 0 && errno == EINTR)
      continue;
    // The deadline is looked at only when the socket takes nothing more, so even a limit of zero
    // gets one attempt to send.
    if (n < 0 && deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                            FrameClock::now());
      if (left_ms.count() <= 0)
        return false;
      pollfd writable{fd, POLLOUT, 0};
      int ready = ::poll(&writable, 1, static_cast<int>(std::min<long long>(left_ms.count(),
                                                                             1000 * 60)));
      if (ready < 0 && errno != EINTR)
        return false;
      continue;
    }
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, Op op, const std::vector<std::uint8_t>& payload) {
  return SendFrameBy(fd, op, payload, nullptr);
}

bool SendFrameWithin(int fd, Op op, const std::vector<std::uint8_t>& payload,
                     std::chrono::milliseconds limit) {
  // The limit becomes a fixed point in time, so several waits share it instead of each starting it
  // again.
  const FrameClock::time_point deadline = FrameClock::now() + limit;
  return SendFrameBy(fd, op, payload, &deadline);
}

std::uint32_t RequestLimit(Op op, bool privileged) {
  if (privileged)
    return kMaxPayload;
  // Without privilege the bound depends on the operation: those that change classes or instances
  // have a limit of their own.
  switch (op) {
    case Op::kPutClass:
    case Op::kDeleteClass:
    case Op::kPutInstance:
    case Op::kDeleteInstance:
      return kUnprivilegedWriteLimit;
    default:
      return kUnprivilegedLimit;
  }
}

namespace {

// `privileged` null: a reply, bounded by kMaxPayload alone. With a `deadline` the whole frame
// must have come by then; *silent then tells whether not one byte of it came.
bool ReceiveWithin(int fd, const bool* privileged, Op* op, std::vector<std::uint8_t>* payload,
                   const std::function<bool(std::uint32_t)>* admit = nullptr,
                   const FrameClock::time_point* deadline = nullptr, bool* silent = nullptr) {
  std::uint8_t header[kHeaderSize];
  if (deadline != nullptr) {
    // Silent is decided once the time is up, whatever comes after that.
    for (*silent = true;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - FrameClock::now());
      if (left.count() <= 0)
        return false;
      pollfd readable{fd, POLLIN, 0};
      int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR)
        return false;
      // A closed connection wakes poll too, so it does not count as silent; the read of the header
      // then fails.
      if (ready > 0)
        break;
    }
    *silent = false;
  }
  if (!ReadAll(fd, header, kHeaderSize, deadline))
    return false;
  if (std::memcmp(header, kMagic, 4) != 0)
    return false;
  std::uint16_t version = static_cast<std::uint16_t>(header[4] | (header[5] << 8));
  if (version != kVersion)
    return false;
  *op = static_cast<Op>(static_cast<std::uint16_t>(header[6] | (header[7] << 8)));
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(header[8 + i]) << (8 * i);
  // The limit depends on the operation, so that is decoded first. The test is whether the pointer
  // is null, not what it points to: an unprivileged request still goes through RequestLimit.
  if (size > (privileged ? RequestLimit(*op, *privileged) : kMaxPayload))
    return false;
  // Asked once the size is within its limit and before any payload is stored. A refusal leaves the
  // payload unread in the socket.
  if (admit != nullptr && !(*admit)(size))
    return false;
  // Grown a step at a time: a header announcing much and sending little holds little.
  constexpr std::size_t kStep = 256u << 10;
  payload->clear();
  std::size_t have = 0;
  // A payload of 600 KiB grows to 256, 512 and then 600 KiB, each step only after the one before
  // has fully arrived. A size of zero leaves the payload empty and succeeds.
  while (have < size) {
    std::size_t chunk = std::min<std::size_t>(kStep, size - have);
    payload->resize(have + chunk);
    if (!ReadAll(fd, payload->data() + have, chunk, deadline))
      return false;
    have += chunk;
  }
  return true;
}

}  // namespace

bool ReceiveFrame(int fd, Op* op, std::vector<std::uint8_t>* payload) {
  return ReceiveWithin(fd, nullptr, op, payload);
}

bool ReceiveRequest(int fd, bool privileged, Op* op, std::vector<std::uint8_t>* payload) {
  return ReceiveWithin(fd, &privileged, op, payload);
}

bool ReceiveRequest(int fd, bool privileged, Op* op, std::vector<std::uint8_t>* payload,
                    const std::function<bool(std::uint32_t size)>& admit) {
  return ReceiveWithin(fd, &privileged, op, payload, &admit);
}

Received ReceiveRequestBy(int fd, bool privileged, Op* op, std::vector<std::uint8_t>* payload,
                          const std::function<bool(std::uint32_t size)>& admit,
                          std::chrono::steady_clock::time_point deadline) {
  bool silent = false;
  if (ReceiveWithin(fd, &privileged, op, payload, &admit, &deadline, &silent))
    return Received::kRequest;
  // Failed covers every other case: a bad header, a size refused by the limit or by admit, a
  // closed connection, or a frame cut off by the deadline.
  return silent ? Received::kSilent : Received::kFailed;
}

bool SendClosing(int fd) {
  Writer w;
  w.I32(WBEM_E_TIMED_OUT);
  // With no time to wait, the notice goes out only if the socket can take it at once, so a peer
  // that does not read cannot hold up the caller.
  return SendFrameWithin(fd, Op::kClosing, w.bytes(), std::chrono::milliseconds(0));
}

std::filesystem::path RunDir() {
  std::filesystem::path dir = platform::MachineFolder("run/wmi");
  // The folder is set up only when TrustedOwner accepts the effective user; others just get the
  // path, and the folder may not exist.
  if (platform::TrustedOwner(::geteuid()))
    platform::EnsurePrivateDir(dir, 0755);
  return dir;
}

std::filesystem::path SocketPath() {
  return RunDir() / "wmid.sock";
}
std::filesystem::path PidPath() {
  return RunDir() / "wmid.pid";
}

}  // namespace platform::wmi::protocol
