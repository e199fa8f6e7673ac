// The WMI repository: namespaces, class definitions and static instances in one SQLite
// database. wmid is its one user in a running system (a second opener is turned away);
// benchmarks open it in-process. Results are WBEM HRESULTs. Thread-safe: writes, class and
// namespace lookups are serialised on one connection; the rows of instances are read on
// connections of their own, beside the writes and beside each other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/class_checks.h"
#include "platform/wmi/model.h"

namespace platform::wmi {

// Objects shared read-only with every call that reads them.
using SharedInstanceList = std::vector<std::shared_ptr<const Instance>>;
using SharedClassList = std::vector<std::shared_ptr<const ClassDef>>;

// The classes every namespace has without declaring them (__SystemClass, __NAMESPACE,
// __PARAMETERS, the provider registration classes), resolved.
const std::vector<std::shared_ptr<const ClassDef>>& SystemClasses();

// The text that identifies an instance among those of its class hierarchy: its key values by
// key name, names and string values folded. "@" for a singleton; "" when a key has no value.
std::string InstanceKeyText(const ClassDef& resolved, const Instance& instance);
// The same from an object path's keys, checked against the class (an unnamed key binds the
// only key). Empty when the path does not name every key of the class exactly once.
std::string PathKeyText(const ClassDef& resolved, const ObjectPath& path);

// Who writes. Each stored instance keeps the user who made it, or root once root has written
// it (root for those stored before owners were kept). A writer that may not write every
// instance (any user but root and wmid's own) changes and deletes only its own instances, and
// deletes or reshapes no class or namespace that holds another user's: WBEM_E_ACCESS_DENIED. A
// put of exactly what is stored already changes nothing and succeeds for anyone.
//
// What a writer keeps: the instances, classes and namespaces it wrote last (a row each, counted
// with its stored bytes). A writer with `keepLimit` keeps no more than that: a write beyond it
// fails WBEM_E_QUOTA_VIOLATION; one with `leaveFree` leaves that much room on the repository's
// disk (its write and its own writing included): a write that would take it fails
// WBEM_E_OUT_OF_DISK_SPACE. Deleting and writing less always go.
struct InstanceWriter {
  uid_t uid = 0;
  bool everyInstance = true;
  std::uint64_t keepLimit = 0;  // 0: no bound
  std::uint64_t leaveFree = 0;  // 0: none kept
};

// What a caller may still be made to hold. Take gives false when it may not hold `bytes`
// more; the call that asked then fails WBEM_E_OUT_OF_MEMORY. What was taken stays taken: the
// caller gives it back when it lets go of what it read.
class MemoryBudget {
 public:
  virtual bool Take(std::size_t bytes) = 0;

 protected:
  ~MemoryBudget() = default;
};

// What the repository keeps decoded in memory at most by default.
inline constexpr std::size_t kDefaultObjectCacheBytes = 64u << 20;
// What the repository keeps of resolved classes at most by default, beside the decoded objects.
inline constexpr std::size_t kDefaultResolvedClassBytes = 16u << 20;

class Repository {
 public:
  // Opens (creating when missing) the database and the namespaces "root", "root\cimv2" and
  // "root\default". nullptr with *hr set on failure. A class deeper than `maxClassDepth` is
  // refused WBEM_E_QUOTA_VIOLATION; a class met twice in its own chain
  // WBEM_E_CIRCULAR_REFERENCE. Decoded objects are kept up to `cacheBytes` (see
  // SharedInstances), resolved classes up to `resolvedClassBytes` (least recently used out).
  static std::unique_ptr<Repository> Open(const std::filesystem::path& file, HRESULT* hr,
                                          std::size_t maxClassDepth = wmi::kMaxClassDepth,
                                          std::size_t cacheBytes = kDefaultObjectCacheBytes,
                                          std::size_t resolvedClassBytes =
                                              kDefaultResolvedClassBytes);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // Namespaces. Names are checked by NamespaceName::Parse; WBEM_E_INVALID_NAMESPACE when a
  // namespace (or a created namespace's parent) does not exist.
  HRESULT CheckNamespace(const NamespaceName& ns);
  // WBEM_E_ALREADY_EXISTS when it exists.
  HRESULT CreateNamespace(const NamespaceName& ns, const InstanceWriter& writer = {});
  // Removes the namespace with its child namespaces, classes and instances.
  HRESULT DeleteNamespace(const NamespaceName& ns, const InstanceWriter& writer = {});
  HRESULT ChildNamespaces(const NamespaceName& ns, std::vector<std::string>* names);

  // Classes. GetClass gives the class resolved: inherited properties, methods and propagated
  // qualifiers merged, `origin` set. System classes are answered in every namespace.
  HRESULT GetClass(const NamespaceName& ns, std::string_view name,
                   std::shared_ptr<const ClassDef>* out);
  // The declaration as stored (own members only).
  HRESULT GetDeclaredClass(const NamespaceName& ns, std::string_view name, ClassDef* out);
  // WBEM_FLAG_CREATE_ONLY / WBEM_FLAG_UPDATE_ONLY / create-or-update. *created tells which.
  // The keys follow CheckKeys. A change of a class that does not keep its stored instances as
  // they are (its superclass, properties, types, keys or kind) is refused
  // WBEM_E_CLASS_HAS_CHILDREN while it has subclasses (WBEM_FLAG_UPDATE_SAFE_MODE: while a
  // subclass no longer fits) and WBEM_E_CLASS_HAS_INSTANCES while it or a subclass has
  // instances; WBEM_FLAG_UPDATE_FORCE_MODE deletes the subclasses that no longer fit and
  // converts the instances, deleting those that cannot be kept.
  HRESULT PutClass(const NamespaceName& ns, const ClassDef& declared, LONG flags,
                   bool* created = nullptr, const InstanceWriter& writer = {});
  // Deletes the class, its subclasses and their instances.
  HRESULT DeleteClass(const NamespaceName& ns, std::string_view name,
                      const InstanceWriter& writer = {});
  // Names of the subclasses of `superclass` ("" for all classes; deep or direct only), user
  // classes first in name order, then the system classes when `superclass` is "" and
  // `withSystem`.
  HRESULT ClassNames(const NamespaceName& ns, std::string_view superclass, bool deep,
                     bool withSystem, std::vector<std::string>* names);
  // The classes ClassNames gives, resolved, each passed to `each` in that order (false from it
  // ends the walk: WBEM_E_CALL_CANCELLED); a class that does not resolve is left out. The
  // declarations are read at once, then resolved and passed on without the repository's lock,
  // each from its superclass's resolution, which is held while a subclass of it is still to
  // come: a namespace larger than the cache is resolved once, and never held whole. With a
  // `budget`, the declarations read are taken from it.
  HRESULT EachClass(const NamespaceName& ns, std::string_view superclass, bool deep,
                    bool withSystem,
                    const std::function<bool(const std::shared_ptr<const ClassDef>&)>& each,
                    MemoryBudget* budget = nullptr);
  // Every class of the namespace resolved, in ClassNames' order with the system classes;
  // kept like SharedInstances, measured by what the classes hold (a list larger than the
  // cache is not kept).
  HRESULT SharedClasses(const NamespaceName& ns, std::shared_ptr<const SharedClassList>* out);
  // `name` itself or one of its superclasses is `ancestor`.
  bool IsA(const NamespaceName& ns, std::string_view name, std::string_view ancestor);

  // Static instances; values are stored as given (the caller coerces them). The class named by
  // `className` or any subclass holds the instance. Key values name one instance within the
  // hierarchy of the class that declares the keys (ClassDef::keyClass): PutInstance refuses
  // WBEM_E_ALREADY_EXISTS an instance whose keys an instance of another class of it holds.
  // The instances read carry the user who stored them (Instance::storedBy).
  HRESULT GetInstance(const NamespaceName& ns, std::string_view className, std::string_view keyText,
                      Instance* out);
  // The instance's class must exist; *created tells whether it was new.
  HRESULT PutInstance(const NamespaceName& ns, const ClassDef& resolved, const Instance& inst,
                      LONG flags, bool* created = nullptr, const InstanceWriter& writer = {});
  HRESULT DeleteInstance(const NamespaceName& ns, std::string_view className,
                         std::string_view keyText, const InstanceWriter& writer = {});
  // Who the stored instance of the class with those keys belongs to; WBEM_E_NOT_FOUND when
  // there is none.
  HRESULT InstanceOwner(const NamespaceName& ns, std::string_view className,
                        std::string_view keyText, uid_t* owner);
  // The instances of the class (and of its subclasses when deep), read in one transaction.
  HRESULT Instances(const NamespaceName& ns, std::string_view className, bool deep,
                    std::vector<Instance>* out);
  // The same, shared and read-only, and kept decoded for the next call up to the cache's bound
  // (least recently used out first). Every change in a namespace drops what was kept of it
  // before the change is committed, so a kept list is never stale: the repository must be
  // the database's only writer, which its exclusive lock makes sure of.
  // With a `budget`, the list's bytes are taken from it whether it was kept or read: asked
  // before a row is read (from the stored sizes), and again as the rows are decoded. The rows
  // are read on a reading connection and decoded after it, so a large class keeps nobody else
  // waiting, neither while it is read nor while it is decoded.
  HRESULT SharedInstances(const NamespaceName& ns, std::string_view className, bool deep,
                          std::shared_ptr<const SharedInstanceList>* out,
                          MemoryBudget* budget = nullptr);
  // Bytes of decoded objects kept now.
  std::size_t CachedBytes();
  // Bytes of resolved classes kept now, as DecodedBytes measures them.
  std::size_t ResolvedClassBytes();
  // What `uid` keeps in the repository, as InstanceWriter counts it.
  HRESULT KeptBy(uid_t uid, std::uint64_t* bytes);

 private:
  struct Impl;
  explicit Repository(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wmi
