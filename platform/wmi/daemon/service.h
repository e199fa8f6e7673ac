// What wmid does with one request: namespace and access checks, the repository's classes and
// static instances, the __NAMESPACE instances, queries, and the seam where dynamic classes will
// reach their providers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/wmi/protocol.h"
#include "platform/wmi/repository.h"

namespace platform::wmi {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // May change classes and namespaces, write instances and call methods of root\QEVV1: root,
  // the user wmid runs as (the owner of the machine root), or a member of the admin group.
  bool privileged = false;
  // Root or the user wmid runs as: its reads of the repository never queue behind other users'.
  bool trusted = false;
};

// Lets the reads of the repository for callers other than root and wmid's own user through one
// at a time, in the order they came: however many of them are waiting, a read for root waits
// for one of theirs at most.
class ReadTurns {
 public:
  class Turn {
   public:
    Turn(ReadTurns& turns, bool trusted);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ReadTurns* turns_;  // null for a trusted caller
  };

 private:
  std::mutex mutex_;
  std::condition_variable next_;
  std::uint64_t issued_ = 0;
  std::uint64_t serving_ = 0;
};

// Answers dynamic classes. This base answers every call WBEM_E_PROVIDER_NOT_FOUND; the
// provider host (hosting/) replaces it in wmid. The caller goes with each call so that
// providers can impersonate the client.
class ProviderSeam {
 public:
  virtual ~ProviderSeam() = default;
  virtual HRESULT GetObject(const NamespaceName& ns, const ClassDef& cls, const ObjectPath& path,
                            const protocol::Context& context, const Caller& caller, Instance* out);
  virtual HRESULT EnumInstances(const NamespaceName& ns, const ClassDef& cls,
                                const protocol::Context& context, const Caller& caller,
                                std::vector<Instance>* out);
  virtual HRESULT PutInstance(const NamespaceName& ns, const ClassDef& cls, const Instance& inst,
                              const protocol::Context& context, const Caller& caller);
  virtual HRESULT DeleteInstance(const NamespaceName& ns, const ClassDef& cls,
                                 const ObjectPath& path, const protocol::Context& context,
                                 const Caller& caller);
  virtual HRESULT ExecMethod(const NamespaceName& ns, const ClassDef& cls, const ObjectPath& path,
                             const MethodDef& method, const Instance* in,
                             const protocol::Context& context, const Caller& caller, Instance* out);
};

// Where the answer to one request goes, a frame payload at a time (HRESULT first). Send gives
// false when the peer is gone or the frame could not be taken; the answer ends there.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual bool Send(std::vector<std::uint8_t>& payload) = 0;
};

class Service {
 public:
  Service(Repository& repository, ProviderSeam& providers)
      : repository_(repository), providers_(providers) {}

  // Decodes a request payload and answers it to `sink`: one frame, or for object lists a frame
  // at a time as the objects are written. Malformed requests are answered
  // WBEM_E_INVALID_PARAMETER. What the objects read for the answer hold is taken from
  // `budget` (when given) for as long as the call runs, whether they come from the cache, the
  // repository or a provider; a list it cannot take is answered WBEM_E_OUT_OF_MEMORY.
  void Handle(protocol::Op op, std::span<const std::uint8_t> payload, const Caller& caller,
              ReplySink& sink, MemoryBudget* budget = nullptr);
  // Where a write or method call refused for its bound or for room goes said: once a minute
  // for each user.
  void SetLog(std::function<void(const std::string&)> log);

 private:
  struct Request;
  // Writes the line `line` makes in the log, unless one of that user and result went there in
  // the last minute.
  void Tell(uid_t uid, HRESULT hr, const std::function<std::string()>& line);
  // Passes a store's result on, telling the log of one beyond the writer's bound or the disk's
  // room.
  HRESULT Stored(Request& rq, const InstanceWriter& writer, HRESULT hr);
  HRESULT GetObject(Request& rq, Writer& out);
  HRESULT PutClass(Request& rq, Writer& out);
  HRESULT DeleteClass(Request& rq, Writer& out);
  HRESULT EnumClasses(Request& rq, protocol::ListFrameWriter& out);
  HRESULT PutInstance(Request& rq, Writer& out);
  HRESULT DeleteInstance(Request& rq, Writer& out);
  // A user other than root and wmid's own names in a reference only instances of its own (or
  // none that are stored): a link to another user's record would change that record's run,
  // as a finding tied to root's result changes root's verdict.
  HRESULT CheckReferences(Request& rq, const ClassDef& cls, const Instance& inst);
  HRESULT EnumInstances(Request& rq, protocol::ListFrameWriter& out);
  HRESULT ExecQuery(Request& rq, protocol::ListFrameWriter& out);
  HRESULT ExecMethod(Request& rq, Writer& out);

  HRESULT ClassOf(const NamespaceName& ns, std::string_view name,
                  std::shared_ptr<const ClassDef>* out);
  HRESULT LoadInstances(Request& rq, const NamespaceName& ns, std::string_view className, bool deep,
                        std::vector<protocol::WireObject>* out);
  HRESULT FindInstance(Request& rq, const NamespaceName& ns, const ObjectPath& path,
                       protocol::WireObject* out);
  // One namespace of the repository and the providers as the query engine reads it.
  class Source;

  Repository& repository_;
  ProviderSeam& providers_;
  ReadTurns reads_;
  std::mutex told_mutex_;
  std::function<void(const std::string&)> log_;
  std::map<std::pair<uid_t, HRESULT>, std::chrono::steady_clock::time_point> told_;
};

// Compiles the MOF files of the autorecover list (HKLM\SOFTWARE\Microsoft\WBEM\CIMOM,
// "Autorecover MOFs") into the repository: what a file declares and the repository lacks is
// created again, what is there stays as it is. A file that anyone but root and `trusted` could
// change is skipped. Each skipped or failed file is told to `log`.
void RecoverAutorecoverMofs(Repository& repository, uid_t trusted,
                            const std::function<void(const std::string&)>& log);

}  // namespace platform::wmi
