// The repository on SQLite.
//
// Schema: `namespaces` by folded full name; `classes` hold each declaration as the codec's
// blob with its folded name and superclass; `instances` hold each static instance as a blob by
// its folded class name and key text, and by the folded name of the class whose keys name it
// (`kroot`, ClassDef::keyClass), so that an instance is found by the path of any class of its
// hierarchy in one lookup. Resolved classes are cached (ResolvedClassCache, bounded in bytes)
// until the next class change; decoded instance lists and class lists (ObjectCache) until the
// next write in their namespace. Every statement is parameterised; names only ever reach SQL as
// bound values.
//
// One connection writes, under the repository's lock, which also guards the caches and the
// class and namespace lookups; the stored rows of instances are read on connections of their
// own (WAL lets them read beside the writer), so that a large read keeps no point read
// waiting. The repository holds an exclusive lock on the file for as long as it is open: it is
// the database's only user, which the caches rely on.
#include "platform/wmi/repository.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "class_resolution.h"
#include "object_cache.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "platform/wmi/class_checks.h"
#include "platform/wmi/codec.h"
#include "platform/wmi/status.h"
#include "resolved_class_cache.h"

namespace platform::wmi {
namespace {

using resolution::ClassWalk;
using resolution::Resolve;
using resolution::StoredClass;
using resolution::Systems;
// Resolutions of stored classes outside a walk, by folded name.
using OutsideClasses = std::unordered_map<std::string, std::shared_ptr<const ClassDef>>;

constexpr int kBusyTimeoutMs = 10000;

// What a decoded instance holds beside its stored bytes and its value slots: the object and
// its control block.
constexpr std::size_t kDecodedInstanceBytes = sizeof(Instance) + 32;
// What a listed instance holds beside its decoded form: its control block and its slot.
constexpr std::size_t kListedInstanceBytes = 32 + sizeof(std::shared_ptr<const Instance>);

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS namespaces(
  fname TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  fparent TEXT NOT NULL,
  owner INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS classes(
  ns TEXT NOT NULL,
  fname TEXT NOT NULL,
  fsuper TEXT NOT NULL,
  data BLOB NOT NULL,
  owner INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(ns, fname));
CREATE INDEX IF NOT EXISTS classes_by_super ON classes(ns, fsuper);
CREATE TABLE IF NOT EXISTS instances(
  ns TEXT NOT NULL,
  fclass TEXT NOT NULL,
  keytext TEXT NOT NULL,
  data BLOB NOT NULL,
  kroot TEXT NOT NULL DEFAULT '',
  owner INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(ns, fclass, keytext));
)sql";

// The layout the code reads: 1 has instances.kroot and key texts folded by FoldText; 2 the
// instances' owners (root's for the rows stored before); 3 the owners of classes and
// namespaces, and every table's rows found by their owner.
constexpr int kSchemaVersion = 3;

// What a stored row counts beside its data, for what its writer keeps: its key texts and
// index entries, about.
constexpr std::uint64_t kStoredRowBytes = 128;

// Connections that read instance rows beside the writer, at most.
constexpr std::size_t kMaxReadConnections = 8;

std::string Fold(std::string_view s) {
  return platform::FoldCase(s);
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// One use of a cached statement: bound, stepped, reset when the scope ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& Text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data() != nullptr ? v.data() : "", static_cast<int>(v.size()),
                      SQLITE_STATIC);
    return *this;
  }
  Use& Int(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  std::int64_t ColInt(int c) const { return sqlite3_column_int64(s_, c); }
  Use& Blob(int i, const std::vector<std::uint8_t>& v) {
    static const std::uint8_t kEmpty = 0;
    sqlite3_bind_blob(s_, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                      SQLITE_STATIC);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  std::string ColText(int c) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return t == nullptr ? std::string() : std::string(t, sqlite3_column_bytes(s_, c));
  }
  std::span<const std::uint8_t> ColBlob(int c) const {
    const auto* d = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, c));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, c));
    return d == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(d, n);
  }

 private:
  sqlite3_stmt* s_;
};

HRESULT FromSqlite(int rc) {
  // The shared-memory index made anew on a full disk.
  if (rc == SQLITE_IOERR_SHMSIZE)
    return WBEM_E_OUT_OF_DISK_SPACE;
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return WBEM_S_NO_ERROR;
    case SQLITE_NOMEM:
      return WBEM_E_OUT_OF_MEMORY;
    case SQLITE_FULL:
      return WBEM_E_OUT_OF_DISK_SPACE;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return WBEM_E_SERVER_TOO_BUSY;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      return WBEM_E_ACCESS_DENIED;
    default:
      return WBEM_E_CRITICAL_ERROR;
  }
}

// Key values as text that compares the way key lookups do: strings folded (FoldText) and
// quoted.
std::string KeyValueText(const Value& v) {
  if (v.kind() == Value::Kind::kString)
    return QuoteString(FoldText(v.AsString()));
  return ValueToText(v);
}

}  // namespace

const std::vector<std::shared_ptr<const ClassDef>>& SystemClasses() {
  return Systems().resolved;
}

std::string InstanceKeyText(const ClassDef& resolved, const Instance& instance) {
  if (resolved.IsSingleton())
    return "@";
  std::vector<const PropertyDef*> keys = resolved.KeyProperties();
  std::sort(keys.begin(), keys.end(), [](const PropertyDef* a, const PropertyDef* b) {
    return NameLess()(a->name, b->name);
  });
  std::string text;
  for (const PropertyDef* key : keys) {
    const Value* v = instance.Find(key->name);
    Value value = v != nullptr ? *v : key->defaultValue;
    if (value.IsNull())
      return "";
    auto coerced = CoerceValue(value, key->type);
    if (!coerced)
      return "";
    if (!text.empty())
      text += ',';
    text += Fold(key->name) + "=" + KeyValueText(*coerced);
  }
  return text;
}

std::string PathKeyText(const ClassDef& resolved, const ObjectPath& path) {
  if (resolved.IsSingleton())
    return path.singleton ? "@" : "";
  std::vector<const PropertyDef*> keys = resolved.KeyProperties();
  if (keys.empty() || path.keys.size() != keys.size())
    return "";
  Instance probe;
  for (const KeyBinding& binding : path.keys) {
    std::string name = binding.name;
    if (name.empty()) {
      if (keys.size() != 1)
        return "";
      name = keys[0]->name;
    }
    const PropertyDef* key = resolved.FindProperty(name);
    if (key == nullptr || !key->IsKey() || probe.Find(name) != nullptr)
      return "";
    probe.Set(name, binding.value);
  }
  return InstanceKeyText(resolved, probe);
}

namespace {

// Non-ASCII characters of a key text folded as FoldText folds them; its ASCII stays as it is.
// A key text written before texts were folded beyond ASCII reads as one written now.
std::string FoldBeyondAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)
      ++end;
    if (end == i) {
      out.push_back(text[i++]);
      continue;
    }
    out += FoldText(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// A connection that reads instance rows beside the writer, with its statements.
struct ReadConnection {
  Db db;
  Stmt instByKey, instByClass, instSizes;
};

}  // namespace

struct Repository::Impl {
  // Declared first, released last: the exclusive lock on the file outlives every connection to
  // it (closing a descriptor of the file would drop SQLite's own locks on it).
  OwnedFd fileLock;
  std::filesystem::path file;
  std::mutex mutex;
  Db db;
  Stmt nsGet, nsInsert, nsChildren, classGet, classPut, classChildren, classAll, classDelete,
      instByKey, instPut, instDeleteRow, instByClass, instRowsOfClass, instAnyOfClass, instSizes,
      instDeleteClass, instOthersOfClass;
  ResolvedClassCache cache{kDefaultResolvedClassBytes};  // "ns|fname"
  // Folded names of namespaces seen to exist; only a deletion takes one away.
  std::set<std::string> namespaces;
  std::size_t maxClassDepth = wmi::kMaxClassDepth;
  ObjectCache objects{kDefaultObjectCacheBytes};
  // Write transactions begun; a list read outside the lock is kept only when none began since
  // the number was taken, before its rows were read.
  std::uint64_t writes = 0;
  // What bounded writers keep (InstanceWriter), as far as it was counted: an entry goes with
  // every change it cannot follow, and is counted again when it is needed.
  std::unordered_map<uid_t, std::uint64_t> kept;
  Stmt keptInstances, keptClasses, keptNamespaces, classStored;

  // Reading connections not in use, and how many there are in all.
  std::mutex readersMutex;
  std::condition_variable readerFree;
  std::vector<std::unique_ptr<ReadConnection>> idleReaders;
  std::size_t readers = 0;

  int Prepare(Stmt* out, const char* sql) { return PrepareOn(db.get(), out, sql); }
  static int PrepareOn(sqlite3* on, Stmt* out, const char* sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(on, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    out->reset(s);
    return rc;
  }

  int Exec(const char* sql) { return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr); }

  // --- Reading connections -----------------------------------------------------------------

  // A reading connection for one read, given back when the lease ends.
  class Lease {
   public:
    Lease(Impl& impl, std::unique_ptr<ReadConnection> conn) : impl_(impl), conn_(std::move(conn)) {}
    ~Lease() {
      if (!conn_)
        return;
      std::lock_guard<std::mutex> lock(impl_.readersMutex);
      impl_.idleReaders.push_back(std::move(conn_));
      impl_.readerFree.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ReadConnection* operator->() const { return conn_.get(); }
    int Exec(const char* sql) {
      return sqlite3_exec(conn_->db.get(), sql, nullptr, nullptr, nullptr);
    }

   private:
    Impl& impl_;
    std::unique_ptr<ReadConnection> conn_;
  };

  HRESULT OpenReader(std::unique_ptr<ReadConnection>* out) {
    auto conn = std::make_unique<ReadConnection>();
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    conn->db.reset(raw);
    if (rc != SQLITE_OK)
      return FromSqlite(rc);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_extended_result_codes(raw, 1);
    const std::pair<Stmt*, const char*> defs[] = {
        {&conn->instByKey, kInstByKeySql},
        {&conn->instByClass, kInstByClassSql},
        {&conn->instSizes, kInstSizesSql},
    };
    for (const auto& [stmt, sql] : defs) {
      if ((rc = PrepareOn(raw, stmt, sql)) != SQLITE_OK)
        return FromSqlite(rc);
    }
    *out = std::move(conn);
    return WBEM_S_NO_ERROR;
  }

  // Waits for a free reading connection when all are in use; each read holds one only for
  // the read of its rows.
  std::optional<Lease> Reading(HRESULT* hr) {
    std::unique_lock<std::mutex> lock(readersMutex);
    readerFree.wait(lock, [&] { return !idleReaders.empty() || readers < kMaxReadConnections; });
    if (!idleReaders.empty()) {
      std::unique_ptr<ReadConnection> conn = std::move(idleReaders.back());
      idleReaders.pop_back();
      *hr = WBEM_S_NO_ERROR;
      return std::optional<Lease>(std::in_place, *this, std::move(conn));
    }
    ++readers;
    lock.unlock();
    std::unique_ptr<ReadConnection> conn;
    *hr = OpenReader(&conn);
    if (FAILED(*hr)) {
      std::lock_guard<std::mutex> relock(readersMutex);
      --readers;
      readerFree.notify_one();
      return std::nullopt;
    }
    return std::optional<Lease>(std::in_place, *this, std::move(conn));
  }

  static constexpr const char* kInstByKeySql =
      "SELECT fclass, data, rowid, owner FROM instances INDEXED BY instances_by_key "
      "WHERE ns=?1 AND kroot=?2 AND keytext=?3 ORDER BY rowid";
  static constexpr const char* kInstByClassSql =
      "SELECT data, owner FROM instances WHERE ns=?1 AND fclass=?2 ORDER BY rowid";
  // length() of a blob comes from the row's head: the blob itself is not read.
  static constexpr const char* kInstSizesSql =
      "SELECT count(*), coalesce(sum(length(data)),0) FROM instances WHERE ns=?1 AND fclass=?2";

  // --- Writing -----------------------------------------------------------------------------

  // Runs `body` in a write transaction of namespace `fns`; rolled back unless it succeeds. What
  // was kept decoded of the namespace goes first, whatever the outcome, so that no read after
  // the change is answered from before it; when `changesSchema` (classes or namespaces), what
  // was resolved inside a transaction that does not commit goes too. Every change of the
  // database goes through here.
  HRESULT Write(const std::string& fns, const std::function<HRESULT()>& body,
                bool changesSchema = false) {
    objects.DropNamespace(fns);
    ++writes;
    int rc = Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
      return FromSqlite(rc);
    HRESULT hr = body();
    if (SUCCEEDED(hr)) {
      rc = Exec("COMMIT");
      if (rc != SQLITE_OK)
        hr = FromSqlite(rc);
    }
    if (FAILED(hr)) {
      Exec("ROLLBACK");
      kept.clear();
      if (changesSchema) {
        cache.Clear();
        namespaces.clear();
      }
    }
    return hr;
  }

  // --- What bounded writers keep -------------------------------------------------------------

  HRESULT KeptOf(uid_t uid, std::uint64_t* bytes) {
    if (auto it = kept.find(uid); it != kept.end()) {
      *bytes = it->second;
      return WBEM_S_NO_ERROR;
    }
    std::uint64_t total = 0;
    for (sqlite3_stmt* stmt : {keptInstances.get(), keptClasses.get(), keptNamespaces.get()}) {
      Use u(stmt);
      u.Int(1, uid);
      int rc = u.Step();
      if (rc != SQLITE_ROW)
        return FromSqlite(rc);
      total += static_cast<std::uint64_t>(u.ColInt(0)) * kStoredRowBytes +
               static_cast<std::uint64_t>(u.ColInt(1));
    }
    kept[uid] = total;
    *bytes = total;
    return WBEM_S_NO_ERROR;
  }

  // Whether `writer` may add `growth` bytes to what it keeps: within its bound, and with the
  // room it must leave on the disk beside the write and what writing it takes.
  HRESULT CheckGrowth(const InstanceWriter& writer, std::int64_t growth) {
    if (growth <= 0 || (writer.keepLimit == 0 && writer.leaveFree == 0))
      return WBEM_S_NO_ERROR;
    const auto more = static_cast<std::uint64_t>(growth);
    if (writer.keepLimit > 0) {
      std::uint64_t now = 0;
      if (HRESULT hr = KeptOf(writer.uid, &now); FAILED(hr))
        return hr;
      if (now + more > writer.keepLimit)
        return WBEM_E_QUOTA_VIOLATION;
    }
    struct statvfs disk {};
    if (writer.leaveFree > 0 && ::fstatvfs(fileLock.get(), &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < writer.leaveFree + 2 * more) {
      return WBEM_E_OUT_OF_DISK_SPACE;
    }
    return WBEM_S_NO_ERROR;
  }

  // After a write of `uid` that changed what it keeps by `growth`.
  void Grew(uid_t uid, std::int64_t growth) {
    auto it = kept.find(uid);
    if (it == kept.end())
      return;
    if (growth < 0 && static_cast<std::uint64_t>(-growth) > it->second)
      it->second = 0;
    else
      it->second += static_cast<std::uint64_t>(growth);
  }

  bool NamespaceExists(const std::string& fns) {
    if (namespaces.count(fns))
      return true;
    Use u(nsGet.get());
    u.Text(1, fns);
    if (u.Step() != SQLITE_ROW)
      return false;
    namespaces.insert(fns);
    return true;
  }

  HRESULT InsertNamespace(const NamespaceName& ns, uid_t owner = 0) {
    std::string fns = Fold(ns.text);
    Use u(nsInsert.get());
    std::string fparent = Fold(ns.Parent().text);
    u.Text(1, fns).Text(2, ns.text).Text(3, fparent).Int(4, owner);
    int rc = u.Step();
    return rc == SQLITE_DONE ? WBEM_S_NO_ERROR : FromSqlite(rc);
  }

  // The stored declaration; false when there is none.
  bool LoadDeclared(const std::string& fns, std::string_view name, ClassDef* out, HRESULT* hr) {
    Use u(classGet.get());
    std::string fname = Fold(name);
    u.Text(1, fns).Text(2, fname);
    int rc = u.Step();
    if (rc != SQLITE_ROW) {
      *hr = rc == SQLITE_DONE ? WBEM_E_NOT_FOUND : FromSqlite(rc);
      return false;
    }
    Reader r(u.ColBlob(0));
    if (!r.Class(out)) {
      *hr = WBEM_E_CRITICAL_ERROR;
      return false;
    }
    *hr = WBEM_S_NO_ERROR;
    return true;
  }

  // Resolves without recursion: the declarations down from the nearest resolved (cached or
  // system) ancestor are loaded first, then merged from the top.
  HRESULT Resolved(const std::string& fns, std::string_view name,
                   std::shared_ptr<const ClassDef>* out) {
    std::vector<ClassDef> chain;  // `name` first
    std::set<std::string> seen;
    std::shared_ptr<const ClassDef> base;
    std::string next(name);
    while (true) {
      auto sys = Systems().byName.find(next);
      if (sys != Systems().byName.end()) {
        base = sys->second;
        break;
      }
      std::string fname = Fold(next);
      if (std::shared_ptr<const ClassDef> kept = cache.Find(fns + "|" + fname)) {
        base = std::move(kept);
        break;
      }
      if (!seen.insert(fname).second)
        return WBEM_E_CIRCULAR_REFERENCE;
      if (chain.size() >= maxClassDepth)
        return WBEM_E_QUOTA_VIOLATION;  // also bounds the walk itself
      ClassDef declared;
      HRESULT hr;
      if (!LoadDeclared(fns, next, &declared, &hr))
        return chain.empty() || hr != WBEM_E_NOT_FOUND ? hr : WBEM_E_INVALID_SUPERCLASS;
      next = declared.superclass;
      chain.push_back(std::move(declared));
      if (next.empty())
        break;
    }
    if (chain.empty()) {
      *out = base;
      return WBEM_S_NO_ERROR;
    }
    if (base && chain.size() + base->derivation.size() + 1 > maxClassDepth)
      return WBEM_E_QUOTA_VIOLATION;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      base = Resolve(base.get(), *it);
      cache.Keep(fns + "|" + Fold(it->name), base);
    }
    *out = base;
    return WBEM_S_NO_ERROR;
  }

  // The class a stored row belongs to is `ancestor` or derives from it.
  bool RowIsA(const std::string& fns, const std::string& fclass, std::string_view ancestor) {
    if (fclass == Fold(ancestor))
      return true;
    std::shared_ptr<const ClassDef> c;
    return SUCCEEDED(Resolved(fns, fclass, &c)) && ClassIsA(*c, ancestor);
  }

  // Folded names of the class and its subclasses (repository and system ones), parents
  // before their children.
  std::vector<std::string> Family(const std::string& fns, std::string_view name, bool deep) {
    std::vector<std::string> out{Fold(name)};
    if (!deep)
      return out;
    std::set<std::string> seen(out.begin(), out.end());
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::string parent = out[i];
      for (const auto& sys : Systems().resolved) {
        if (Fold(sys->superclass) == parent && seen.insert(Fold(sys->name)).second)
          out.push_back(Fold(sys->name));
      }
      Use u(classChildren.get());
      u.Text(1, fns).Text(2, parent);
      while (u.Step() == SQLITE_ROW) {
        std::string child = u.ColText(0);
        if (seen.insert(child).second)
          out.push_back(child);
      }
      if (out.size() > 100000)
        break;
    }
    return out;
  }

  // The stored rows of the instances of the classes of `family` in one read transaction of a
  // reading connection, undecoded, with the users who stored them. With a budget their sizes
  // are read first, and what the rows will hold decoded at the least is taken from it before
  // any of them is.
  HRESULT ReadStored(const std::string& fns, const std::vector<std::string>& family,
                     MemoryBudget* budget, std::vector<std::vector<std::uint8_t>>* rows,
                     std::vector<std::uint32_t>* owners) {
    HRESULT hr;
    std::optional<Lease> reader = Reading(&hr);
    if (!reader)
      return hr;
    int rc = reader->Exec("BEGIN");
    if (rc != SQLITE_OK)
      return FromSqlite(rc);
    hr = WBEM_S_NO_ERROR;
    if (budget != nullptr) {
      std::size_t count = 0, stored = 0;
      for (const std::string& fclass : family) {
        Use u((*reader)->instSizes.get());
        u.Text(1, fns).Text(2, fclass);
        if ((rc = u.Step()) != SQLITE_ROW) {
          hr = FromSqlite(rc);
          break;
        }
        count += static_cast<std::size_t>(u.ColInt(0));
        stored += static_cast<std::size_t>(u.ColInt(1));
      }
      if (SUCCEEDED(hr) && !budget->Take(stored + count * kDecodedInstanceBytes))
        hr = WBEM_E_OUT_OF_MEMORY;
    }
    for (std::size_t i = 0; SUCCEEDED(hr) && i < family.size(); ++i) {
      Use u((*reader)->instByClass.get());
      u.Text(1, fns).Text(2, family[i]);
      while ((rc = u.Step()) == SQLITE_ROW) {
        std::span<const std::uint8_t> blob = u.ColBlob(0);
        rows->emplace_back(blob.begin(), blob.end());
        owners->push_back(static_cast<std::uint32_t>(u.ColInt(1)));
      }
      if (rc != SQLITE_DONE)
        hr = FromSqlite(rc);
    }
    reader->Exec("COMMIT");
    return hr;
  }

  // ReadWalk, taking the lock for it.
  HRESULT LockedWalk(const std::string& fns, std::string_view superclass, bool deep,
                     bool withSystem, std::optional<ClassWalk>* walk, OutsideClasses* outside) {
    std::lock_guard<std::mutex> lock(mutex);
    return ReadWalk(fns, superclass, deep, withSystem, walk, outside);
  }

  // The walk over the classes of an enumeration (ClassWalk), read under the lock: the
  // namespace's declarations in one read, and the resolutions of the stored classes outside it
  // that its classes derive from.
  HRESULT ReadWalk(const std::string& fns, std::string_view superclass, bool deep, bool withSystem,
                   std::optional<ClassWalk>* walk, OutsideClasses* outside) {
    if (!NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    if (!superclass.empty()) {
      std::shared_ptr<const ClassDef> base;
      HRESULT hr = Resolved(fns, superclass, &base);
      if (FAILED(hr))
        return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
    }
    std::vector<StoredClass> stored;
    {
      Use u(classAll.get());
      u.Text(1, fns);
      int rc;
      while ((rc = u.Step()) == SQLITE_ROW) {
        StoredClass c;
        c.fname = u.ColText(0);
        c.fsuper = u.ColText(1);
        std::span<const std::uint8_t> blob = u.ColBlob(2);
        c.data.assign(blob.begin(), blob.end());
        // Names keep their declared spelling in the declaration's head.
        Reader r(c.data);
        if (!r.Str(&c.name))
          return WBEM_E_CRITICAL_ERROR;
        stored.push_back(std::move(c));
      }
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    walk->emplace(std::move(stored), Fold(superclass), deep, withSystem);
    for (const std::string& base : (*walk)->OutsideBases()) {
      std::shared_ptr<const ClassDef> resolved;
      if (SUCCEEDED(Resolved(fns, base, &resolved)))
        (*outside)[base] = std::move(resolved);
    }
    return WBEM_S_NO_ERROR;
  }

  HRESULT DeleteClassTree(const std::string& fns, std::string_view name) {
    for (const std::string& fclass : Family(fns, name, true)) {
      {
        Use u(instDeleteClass.get());
        u.Text(1, fns).Text(2, fclass);
        int rc = u.Step();
        if (rc != SQLITE_DONE)
          return FromSqlite(rc);
      }
      Use u(classDelete.get());
      u.Text(1, fns).Text(2, fclass);
      int rc = u.Step();
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    cache.Clear();
    return WBEM_S_NO_ERROR;
  }

  // Whether `stmt` (namespace ?1, class ?2, and the owner ?3 when `owner` is given) finds a
  // row for one of the classes.
  HRESULT AnyRowOf(sqlite3_stmt* stmt, const std::string& fns,
                   const std::vector<std::string>& classes, const uid_t* owner, bool* any) {
    *any = false;
    for (const std::string& fclass : classes) {
      Use u(stmt);
      u.Text(1, fns).Text(2, fclass);
      if (owner != nullptr)
        u.Int(3, *owner);
      int rc = u.Step();
      if (rc == SQLITE_ROW) {
        *any = true;
        return WBEM_S_NO_ERROR;
      }
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    return WBEM_S_NO_ERROR;
  }

  // Whether a stored instance is of one of the classes.
  HRESULT AnyInstanceOf(const std::string& fns, const std::vector<std::string>& classes,
                        bool* any) {
    return AnyRowOf(instAnyOfClass.get(), fns, classes, nullptr, any);
  }

  // Whether a stored instance of one of the classes belongs to someone the writer may not
  // change it for.
  HRESULT OthersInstanceOf(const std::string& fns, const std::vector<std::string>& classes,
                           const InstanceWriter& writer, bool* any) {
    *any = false;
    if (writer.everyInstance)
      return WBEM_S_NO_ERROR;
    return AnyRowOf(instOthersOfClass.get(), fns, classes, &writer.uid, any);
  }

  // The stored instance of the class (or of a class derived from it) with keys `keyText`: its
  // rowid and owner; WBEM_E_NOT_FOUND when there is none.
  HRESULT FindKeyedRow(const std::string& fns, std::string_view className,
                       std::string_view keyText, std::int64_t* rowid, std::int64_t* owner) {
    if (!NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    std::shared_ptr<const ClassDef> cls;
    if (FAILED(Resolved(fns, className, &cls)))
      return WBEM_E_NOT_FOUND;
    std::string kroot = Fold(cls->keyClass.empty() ? cls->name : cls->keyClass);
    std::string fclass;
    if (HRESULT hr = FindRow(fns, kroot, keyText, cls->name, &fclass, rowid, nullptr, owner);
        FAILED(hr)) {
      return hr;
    }
    return *rowid == 0 ? WBEM_E_NOT_FOUND : WBEM_S_NO_ERROR;
  }

  // The first stored row that holds key `keyText` in the hierarchy of `kroot` and whose class
  // is `className` or derives from it: its class, rowid (0 when there is none), stored bytes
  // and owner.
  HRESULT FindRow(const std::string& fns, const std::string& kroot, std::string_view keyText,
                  std::string_view className, std::string* fclass, std::int64_t* rowid,
                  std::vector<std::uint8_t>* data, std::int64_t* owner = nullptr) {
    struct Found {
      std::string fclass;
      std::int64_t rowid;
      std::int64_t owner;
      std::vector<std::uint8_t> data;
    };
    std::vector<Found> rows;
    {
      Use u(instByKey.get());
      u.Text(1, fns).Text(2, kroot).Text(3, keyText);
      int rc;
      while ((rc = u.Step()) == SQLITE_ROW) {
        Found found{u.ColText(0), u.ColInt(2), u.ColInt(3), {}};
        if (data != nullptr) {
          std::span<const std::uint8_t> blob = u.ColBlob(1);
          found.data.assign(blob.begin(), blob.end());
        }
        rows.push_back(std::move(found));
      }
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    *rowid = 0;
    for (Found& row : rows) {
      if (className.empty() || RowIsA(fns, row.fclass, className)) {
        *fclass = row.fclass;
        *rowid = row.rowid;
        if (data != nullptr)
          *data = std::move(row.data);
        if (owner != nullptr)
          *owner = row.owner;
        return WBEM_S_NO_ERROR;
      }
    }
    return WBEM_S_NO_ERROR;
  }

  // --- Class changes over what is stored -----------------------------------------------------

  // After a change of class `fname` (already written in this transaction) that does not keep
  // its instances as they are: its subclasses are checked against the new chain (a subclass
  // that no longer fits is refused in safe mode; in force mode it is deleted with its own
  // subclasses, and refused while it or they have instances), and in force mode the instances of the class and its subclasses are made
  // to fit: values of properties that are gone go, the others are converted to their new type;
  // an instance whose values do not convert, that has no key values any more, whose class can
  // no longer have instances or whose keys another instance holds now is deleted. Nothing is
  // left that could not be got or deleted by its path.
  HRESULT ApplyClassChange(const std::string& fns, const std::string& fname, bool force) {
    cache.Clear();
    std::vector<std::string> family = Family(fns, fname, true);
    std::vector<std::string> kept;  // classes whose instances stay, parents first
    std::set<std::string> gone;
    for (const std::string& fclass : family) {
      if (gone.count(fclass) != 0)
        continue;
      std::shared_ptr<const ClassDef> resolved;
      bool fits = SUCCEEDED(Resolved(fns, fclass, &resolved));
      if (fits && fclass != fname) {
        ClassDef declared;
        HRESULT hr;
        std::shared_ptr<const ClassDef> base;
        fits = LoadDeclared(fns, fclass, &declared, &hr) &&
               SUCCEEDED(Resolved(fns, declared.superclass, &base));
        auto derives = [&](std::string_view name, std::string_view ancestor) {
          std::shared_ptr<const ClassDef> c;
          return SUCCEEDED(Resolved(fns, name, &c)) && ClassIsA(*c, ancestor);
        };
        fits = fits && SUCCEEDED(CheckOverrides(*base, declared, derives)) &&
               SUCCEEDED(CheckKeys(base.get(), declared, *resolved));
      }
      if (fits) {
        kept.push_back(fclass);
        continue;
      }
      if (!force)
        return WBEM_E_CLASS_HAS_CHILDREN;
      // As WMI has it, force mode takes a subclass that no longer fits away only while nothing
      // is stored of it: instances of it or below it make the change fail.
      const std::vector<std::string> below = Family(fns, fclass, true);
      bool instances = false;
      if (HRESULT i = AnyInstanceOf(fns, below, &instances); FAILED(i))
        return i;
      if (instances)
        return WBEM_E_CLASS_HAS_INSTANCES;
      gone.insert(below.begin(), below.end());
      if (HRESULT hr = DeleteClassTree(fns, fclass); FAILED(hr))
        return hr;
    }
    if (!force)
      return WBEM_S_NO_ERROR;
    struct Row {
      std::string fclass;
      std::string keyText;
      std::string kroot;
      std::vector<std::uint8_t> data;
      std::int64_t owner;
    };
    std::vector<Row> rows;
    for (const std::string& fclass : kept) {
      std::shared_ptr<const ClassDef> cls;
      if (HRESULT hr = Resolved(fns, fclass, &cls); FAILED(hr))
        return hr;
      Use u(instRowsOfClass.get());
      u.Text(1, fns).Text(2, fclass);
      int rc;
      while ((rc = u.Step()) == SQLITE_ROW) {
        Instance stored;
        Reader r(u.ColBlob(0));
        if (!r.Inst(&stored))
          return WBEM_E_CRITICAL_ERROR;
        if (cls->IsAbstract() || cls->IsDynamic())
          continue;
        Instance fitted;
        fitted.className = cls->name;
        fitted.qualifiers = stored.qualifiers;
        bool fit = true;
        for (const PropertyValue& v : stored.values) {
          const PropertyDef* p = cls->FindProperty(v.name);
          if (p == nullptr)
            continue;
          std::optional<Value> converted = CoerceValue(v.value, p->type);
          if (!converted) {
            fit = false;
            break;
          }
          fitted.values.push_back({p->name, std::move(*converted)});
        }
        std::string keyText = fit ? InstanceKeyText(*cls, fitted) : std::string();
        if (keyText.empty())
          continue;
        Writer w;
        w.Inst(fitted);
        rows.push_back(
            {fclass, std::move(keyText), Fold(cls->keyClass), std::move(w.bytes()), u.ColInt(1)});
      }
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
      Use d(instDeleteClass.get());
      d.Text(1, fns).Text(2, fclass);
      if ((rc = d.Step()) != SQLITE_DONE)
        return FromSqlite(rc);
    }
    // Written again in their order; the first to hold a key keeps it.
    for (Row& row : rows) {
      std::string held;
      std::int64_t rowid = 0;
      if (HRESULT hr = FindRow(fns, row.kroot, row.keyText, "", &held, &rowid, nullptr);
          FAILED(hr)) {
        return hr;
      }
      if (rowid != 0)
        continue;
      Use u(instPut.get());
      u.Text(1, fns).Text(2, row.fclass).Text(3, row.keyText).Blob(4, row.data).Text(5, row.kroot);
      u.Int(6, row.owner);
      if (int rc = u.Step(); rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    return WBEM_S_NO_ERROR;
  }

  // --- The layout of older versions ----------------------------------------------------------

  // Brings a database of an older layout up to kSchemaVersion: each instance row gets the
  // class whose keys name it, and key texts folded beyond ASCII. Rows whose refolded key text
  // another row of the class holds already keep their old one.
  HRESULT Upgrade() {
    int version = 0;
    {
      Stmt stmt;
      int rc = Prepare(&stmt, "PRAGMA user_version");
      if (rc != SQLITE_OK)
        return FromSqlite(rc);
      Use u(stmt.get());
      if (u.Step() == SQLITE_ROW)
        version = static_cast<int>(u.ColInt(0));
    }
    if (version >= kSchemaVersion)
      return WBEM_S_NO_ERROR;
    int rc = Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
      return FromSqlite(rc);
    HRESULT hr = UpgradeRows();
    if (SUCCEEDED(hr)) {
      const std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
      rc = Exec(pragma.c_str());
      if (rc == SQLITE_OK)
        rc = Exec("COMMIT");
      hr = FromSqlite(rc);
    }
    if (FAILED(hr))
      Exec("ROLLBACK");
    cache.Clear();
    kept.clear();
    return hr;
  }

  // The columns the table has now.
  HRESULT ColumnsOf(const std::string& table, std::set<std::string>* columns) {
    Stmt stmt;
    const std::string sql = "SELECT name FROM pragma_table_info('" + table + "')";
    if (int rc = Prepare(&stmt, sql.c_str()); rc != SQLITE_OK)
      return FromSqlite(rc);
    Use u(stmt.get());
    while (u.Step() == SQLITE_ROW)
      columns->insert(u.ColText(0));
    return WBEM_S_NO_ERROR;
  }

  HRESULT UpgradeRows() {
    // A table of the first layout has no kroot column.
    std::set<std::string> columns;
    if (HRESULT hr = ColumnsOf("instances", &columns); FAILED(hr))
      return hr;
    if (!columns.contains("kroot") &&
        Exec("ALTER TABLE instances ADD COLUMN kroot TEXT NOT NULL DEFAULT ''") != SQLITE_OK) {
      return WBEM_E_CRITICAL_ERROR;
    }
    if (Exec("CREATE INDEX IF NOT EXISTS instances_by_key ON instances(ns, kroot, keytext)") !=
        SQLITE_OK) {
      return WBEM_E_CRITICAL_ERROR;
    }
    // Nobody knows who made what was stored before: root, so that nobody else changes it.
    for (const char* table : {"instances", "classes", "namespaces"}) {
      columns.clear();
      if (HRESULT hr = ColumnsOf(table, &columns); FAILED(hr))
        return hr;
      const std::string add =
          std::string("ALTER TABLE ") + table + " ADD COLUMN owner INTEGER NOT NULL DEFAULT 0";
      if (!columns.contains("owner") && Exec(add.c_str()) != SQLITE_OK)
        return WBEM_E_CRITICAL_ERROR;
    }
    for (const char* sql :
         {"CREATE INDEX IF NOT EXISTS instances_by_owner ON instances(owner)",
          "CREATE INDEX IF NOT EXISTS classes_by_owner ON classes(owner)",
          "CREATE INDEX IF NOT EXISTS namespaces_by_owner ON namespaces(owner)"}) {
      if (Exec(sql) != SQLITE_OK)
        return WBEM_E_CRITICAL_ERROR;
    }
    std::vector<std::pair<std::string, std::string>> classes;
    {
      Stmt stmt;
      int rc = Prepare(&stmt, "SELECT DISTINCT ns, fclass FROM instances");
      if (rc != SQLITE_OK)
        return FromSqlite(rc);
      Use u(stmt.get());
      while ((rc = u.Step()) == SQLITE_ROW)
        classes.emplace_back(u.ColText(0), u.ColText(1));
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    Stmt setRoot;
    int rc = Prepare(&setRoot, "UPDATE instances SET kroot=?1 WHERE ns=?2 AND fclass=?3");
    if (rc != SQLITE_OK)
      return FromSqlite(rc);
    for (const auto& [fns, fclass] : classes) {
      std::shared_ptr<const ClassDef> cls;
      std::string kroot = fclass;
      if (SUCCEEDED(Resolved(fns, fclass, &cls)) && !cls->keyClass.empty())
        kroot = Fold(cls->keyClass);
      Use u(setRoot.get());
      u.Text(1, kroot).Text(2, fns).Text(3, fclass);
      if ((rc = u.Step()) != SQLITE_DONE)
        return FromSqlite(rc);
    }
    std::vector<std::pair<std::int64_t, std::string>> refold;
    {
      Stmt stmt;
      rc = Prepare(&stmt, "SELECT rowid, keytext FROM instances");
      if (rc != SQLITE_OK)
        return FromSqlite(rc);
      Use u(stmt.get());
      while ((rc = u.Step()) == SQLITE_ROW) {
        std::string keyText = u.ColText(1);
        std::string folded = FoldBeyondAscii(keyText);
        if (folded != keyText)
          refold.emplace_back(u.ColInt(0), std::move(folded));
      }
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    Stmt setKey;
    rc = Prepare(&setKey, "UPDATE OR IGNORE instances SET keytext=?1 WHERE rowid=?2");
    if (rc != SQLITE_OK)
      return FromSqlite(rc);
    for (const auto& [rowid, keyText] : refold) {
      Use u(setKey.get());
      u.Text(1, keyText).Int(2, rowid);
      if ((rc = u.Step()) != SQLITE_DONE)
        return FromSqlite(rc);
    }
    return WBEM_S_NO_ERROR;
  }
};

Repository::Repository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Repository::~Repository() = default;

std::unique_ptr<Repository> Repository::Open(const std::filesystem::path& file, HRESULT* hr,
                                             std::size_t maxClassDepth, std::size_t cacheBytes,
                                             std::size_t resolvedClassBytes) {
  auto impl = std::make_unique<Impl>();
  impl->maxClassDepth = maxClassDepth;
  impl->objects = ObjectCache(cacheBytes);
  impl->cache = ResolvedClassCache(resolvedClassBytes);
  impl->file = file;
  // The database holds what only wmid may change: it and its side files open to its owner
  // alone.
  if (!platform::MakeOwnerOnlyDatabase(file)) {
    *hr = WBEM_E_ACCESS_DENIED;
    return nullptr;
  }
  // One repository at a time opens the file; a second opener is turned away instead of
  // changing it beside the first (the caches rely on being its only user).
  impl->fileLock.Reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!impl->fileLock.valid()) {
    *hr = WBEM_E_ACCESS_DENIED;
    return nullptr;
  }
  if (::flock(impl->fileLock.get(), LOCK_EX | LOCK_NB) != 0) {
    *hr = WBEM_E_SERVER_TOO_BUSY;
    return nullptr;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  impl->db.reset(raw);
  if (rc != SQLITE_OK) {
    *hr = FromSqlite(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  // WAL with normal syncing: a committed write survives the process; a power loss may lose the
  // last transactions but never corrupts the file. Readers read beside the writer.
  rc = impl->Exec("PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK)
    rc = impl->Exec("PRAGMA synchronous=NORMAL");
  if (rc == SQLITE_OK)
    rc = impl->Exec(kSchema);
  // An older layout is brought up to date first (it reads the stored classes); the statements
  // of the instance rows need the current one.
  if (rc == SQLITE_OK)
    rc = impl->Prepare(&impl->classGet, "SELECT data FROM classes WHERE ns=?1 AND fname=?2");
  if (rc != SQLITE_OK) {
    *hr = FromSqlite(rc);
    return nullptr;
  }
  if (HRESULT upgraded = impl->Upgrade(); FAILED(upgraded)) {
    *hr = upgraded;
    return nullptr;
  }
  const std::pair<Stmt*, const char*> defs[] = {
      {&impl->nsGet, "SELECT name FROM namespaces WHERE fname=?1"},
      {&impl->nsInsert, "INSERT INTO namespaces(fname,name,fparent,owner) VALUES(?1,?2,?3,?4)"},
      {&impl->nsChildren, "SELECT name FROM namespaces WHERE fparent=?1 ORDER BY rowid"},
      {&impl->classPut,
       "INSERT INTO classes(ns,fname,fsuper,data,owner) VALUES(?1,?2,?3,?4,?5) "
       "ON CONFLICT(ns,fname) DO UPDATE SET fsuper=excluded.fsuper, data=excluded.data, "
       "owner=excluded.owner"},
      {&impl->classStored, "SELECT owner, length(data) FROM classes WHERE ns=?1 AND fname=?2"},
      {&impl->keptInstances,
       "SELECT count(*), coalesce(sum(length(data)),0) FROM instances INDEXED BY "
       "instances_by_owner WHERE owner=?1"},
      {&impl->keptClasses,
       "SELECT count(*), coalesce(sum(length(data)),0) FROM classes INDEXED BY classes_by_owner "
       "WHERE owner=?1"},
      {&impl->keptNamespaces,
       "SELECT count(*), 0 FROM namespaces INDEXED BY namespaces_by_owner WHERE owner=?1"},
      // Without the hint the planner walks the primary key for the order and reads every class
      // of the namespace for each parent.
      {&impl->classChildren,
       "SELECT fname FROM classes INDEXED BY classes_by_super WHERE ns=?1 AND fsuper=?2 "
       "ORDER BY fname"},
      {&impl->classAll, "SELECT fname, fsuper, data FROM classes WHERE ns=?1 ORDER BY fname"},
      {&impl->classDelete, "DELETE FROM classes WHERE ns=?1 AND fname=?2"},
      {&impl->instPut,
       "INSERT INTO instances(ns,fclass,keytext,data,kroot,owner) VALUES(?1,?2,?3,?4,?5,?6) "
       "ON CONFLICT(ns,fclass,keytext) DO UPDATE SET data=excluded.data, kroot=excluded.kroot, "
       "owner=excluded.owner"},
      {&impl->instDeleteRow, "DELETE FROM instances WHERE rowid=?1"},
      {&impl->instByClass, Impl::kInstByClassSql},
      {&impl->instRowsOfClass,
       "SELECT data, owner FROM instances WHERE ns=?1 AND fclass=?2 ORDER BY rowid"},
      {&impl->instAnyOfClass, "SELECT 1 FROM instances WHERE ns=?1 AND fclass=?2 LIMIT 1"},
      {&impl->instSizes, Impl::kInstSizesSql},
      {&impl->instDeleteClass, "DELETE FROM instances WHERE ns=?1 AND fclass=?2"},
      {&impl->instOthersOfClass,
       "SELECT 1 FROM instances WHERE ns=?1 AND fclass=?2 AND owner<>?3 LIMIT 1"},
      {&impl->instByKey, Impl::kInstByKeySql},
  };
  for (const auto& [stmt, sql] : defs) {
    if (rc == SQLITE_OK)
      rc = impl->Prepare(stmt, sql);
  }
  if (rc != SQLITE_OK) {
    *hr = FromSqlite(rc);
    return nullptr;
  }
  std::unique_ptr<Repository> repo(new Repository(std::move(impl)));
  for (const char* ns : {"root", "root\\cimv2", "root\\default"}) {
    HRESULT created = repo->CreateNamespace(*NamespaceName::Parse(ns));
    if (FAILED(created) && created != WBEM_E_ALREADY_EXISTS) {
      *hr = created;
      return nullptr;
    }
  }
  *hr = WBEM_S_NO_ERROR;
  return repo;
}

HRESULT Repository::CheckNamespace(const NamespaceName& ns) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->NamespaceExists(Fold(ns.text)) ? WBEM_S_NO_ERROR : WBEM_E_INVALID_NAMESPACE;
}

HRESULT Repository::CreateNamespace(const NamespaceName& ns, const InstanceWriter& writer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->Write(Fold(ns.text), [&]() -> HRESULT {
    if (impl_->NamespaceExists(Fold(ns.text)))
      return WBEM_E_ALREADY_EXISTS;
    NamespaceName parent = ns.Parent();
    if (!parent.text.empty() && !impl_->NamespaceExists(Fold(parent.text))) {
      return WBEM_E_INVALID_NAMESPACE;
    }
    if (parent.text.empty() && !NameEquals(ns.text, "root"))
      return WBEM_E_INVALID_NAMESPACE;
    const auto growth = static_cast<std::int64_t>(kStoredRowBytes);
    if (HRESULT room = impl_->CheckGrowth(writer, growth); FAILED(room))
      return room;
    HRESULT hr = impl_->InsertNamespace(ns, writer.uid);
    if (SUCCEEDED(hr))
      impl_->Grew(writer.uid, growth);
    return hr;
  }, /*changesSchema=*/true);
}

HRESULT Repository::DeleteNamespace(const NamespaceName& ns, const InstanceWriter& writer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (NameEquals(ns.text, "root"))
    return WBEM_E_ACCESS_DENIED;
  std::string fns = Fold(ns.text);
  return impl_->Write(fns, [&]() -> HRESULT {
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    if (!writer.everyInstance) {
      Stmt stmt;
      int rc = impl_->Prepare(&stmt,
                              "SELECT 1 FROM instances WHERE (ns=?1 OR "
                              "substr(ns,1,length(?1)+1)=?1||'\\') AND owner<>?2 LIMIT 1");
      if (rc != SQLITE_OK)
        return FromSqlite(rc);
      Use u(stmt.get());
      u.Text(1, fns).Int(2, writer.uid);
      rc = u.Step();
      if (rc == SQLITE_ROW)
        return WBEM_E_ACCESS_DENIED;
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    // The namespace and every namespace below it, matched by prefix without LIKE, whose
    // wildcards would match the '_' that names may hold.
    static const char* kDeletes[] = {
        "DELETE FROM instances WHERE ns=?1 OR substr(ns,1,length(?1)+1)=?1||'\\'",
        "DELETE FROM classes WHERE ns=?1 OR substr(ns,1,length(?1)+1)=?1||'\\'",
        "DELETE FROM namespaces WHERE fname=?1 OR substr(fname,1,length(?1)+1)=?1||'\\'",
    };
    for (const char* sql : kDeletes) {
      Stmt stmt;
      int rc = impl_->Prepare(&stmt, sql);
      if (rc != SQLITE_OK)
        return FromSqlite(rc);
      Use u(stmt.get());
      u.Text(1, fns);
      rc = u.Step();
      if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    }
    impl_->cache.Clear();
    impl_->namespaces.clear();
    impl_->kept.clear();
    // The namespaces below go too.
    impl_->objects.Clear();
    return WBEM_S_NO_ERROR;
  }, /*changesSchema=*/true);
}

HRESULT Repository::ChildNamespaces(const NamespaceName& ns, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  names->clear();
  std::string fns = Fold(ns.text);
  if (!impl_->NamespaceExists(fns))
    return WBEM_E_INVALID_NAMESPACE;
  Use u(impl_->nsChildren.get());
  u.Text(1, fns);
  int rc;
  while ((rc = u.Step()) == SQLITE_ROW) {
    std::string full = u.ColText(0);
    names->push_back(full.substr(full.rfind('\\') + 1));
  }
  return rc == SQLITE_DONE ? WBEM_S_NO_ERROR : FromSqlite(rc);
}

HRESULT Repository::GetClass(const NamespaceName& ns, std::string_view name,
                             std::shared_ptr<const ClassDef>* out) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  if (!impl_->NamespaceExists(fns))
    return WBEM_E_INVALID_NAMESPACE;
  HRESULT hr = impl_->Resolved(fns, name, out);
  return hr;
}

HRESULT Repository::GetDeclaredClass(const NamespaceName& ns, std::string_view name,
                                     ClassDef* out) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  if (!impl_->NamespaceExists(fns))
    return WBEM_E_INVALID_NAMESPACE;
  HRESULT hr;
  impl_->LoadDeclared(fns, name, out, &hr);
  return hr;
}

HRESULT Repository::PutClass(const NamespaceName& ns, const ClassDef& declared, LONG flags,
                             bool* created, const InstanceWriter& writer) {
  HRESULT hr = CheckClassDeclaration(declared);
  if (FAILED(hr))
    return hr;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  return impl_->Write(fns, [&]() -> HRESULT {
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    ClassDef existing;
    HRESULT found;
    bool exists = impl_->LoadDeclared(fns, declared.name, &existing, &found);
    if (!exists && found != WBEM_E_NOT_FOUND)
      return found;
    if (exists && (flags & WBEM_FLAG_CREATE_ONLY))
      return WBEM_E_ALREADY_EXISTS;
    if (!exists && (flags & WBEM_FLAG_UPDATE_ONLY))
      return WBEM_E_NOT_FOUND;
    ClassDef stored = declared;
    for (PropertyDef& p : stored.properties) {
      if (!p.defaultValue.IsNull())
        p.defaultValue = *CoerceValue(p.defaultValue, p.type);
      p.origin.clear();
    }
    std::shared_ptr<const ClassDef> before;
    if (exists && FAILED(impl_->Resolved(fns, stored.name, &before)))
      before.reset();
    std::shared_ptr<const ClassDef> base;
    if (!stored.superclass.empty()) {
      // The superclass must exist and must not be the class itself or one of its subclasses.
      // Resolutions cached before a change of an existing class may no longer hold; a new
      // class changes none.
      if (exists)
        impl_->cache.Clear();
      HRESULT b = impl_->Resolved(fns, stored.superclass, &base);
      if (b == WBEM_E_NOT_FOUND)
        return WBEM_E_INVALID_SUPERCLASS;
      if (FAILED(b))
        return b;
      if (base->derivation.size() + 2 > impl_->maxClassDepth)
        return WBEM_E_QUOTA_VIOLATION;
      stored.superclass = base->name;
      auto derives = [&](std::string_view name, std::string_view ancestor) {
        std::shared_ptr<const ClassDef> c;
        if (FAILED(impl_->Resolved(fns, name, &c)))
          return false;
        return ClassIsA(*c, ancestor);
      };
      if (HRESULT o = CheckOverrides(*base, stored, derives); FAILED(o))
        return o;
      for (const std::string& sub : impl_->Family(fns, stored.name, true)) {
        if (sub == Fold(stored.superclass))
          return WBEM_E_CIRCULAR_REFERENCE;
      }
    }
    std::shared_ptr<const ClassDef> after = Resolve(base.get(), stored);
    if (HRESULT k = CheckKeys(base.get(), stored, *after); FAILED(k))
      return k;
    // A change that would leave stored instances or subclasses behind it: refused while there
    // are any, unless force mode asks for the instances to be made to fit (or deleted).
    const bool reshapes = exists && (!before || !ChangeKeepsInstances(*before, *after));
    const bool force = (flags & WBEM_FLAG_UPDATE_FORCE_MODE) != 0;
    const bool safe = (flags & WBEM_FLAG_UPDATE_SAFE_MODE) != 0;
    std::string fname = Fold(stored.name);
    if (reshapes) {
      std::vector<std::string> family = impl_->Family(fns, stored.name, true);
      if (family.size() > 1 && !force && !safe)
        return WBEM_E_CLASS_HAS_CHILDREN;
      bool instances = false;
      if (HRESULT i = impl_->AnyInstanceOf(fns, family, &instances); FAILED(i))
        return i;
      if (instances && !force)
        return WBEM_E_CLASS_HAS_INSTANCES;
      // Force mode converts the instances or deletes them: only the writer's own.
      bool others = false;
      if (HRESULT o = impl_->OthersInstanceOf(fns, family, writer, &others); FAILED(o))
        return o;
      if (others)
        return WBEM_E_ACCESS_DENIED;
    }
    Writer w;
    w.Class(stored);
    // What the writer keeps grows by the class, less what it kept of it before.
    std::int64_t growth = static_cast<std::int64_t>(w.bytes().size() + kStoredRowBytes);
    if (exists) {
      Use was(impl_->classStored.get());
      was.Text(1, fns).Text(2, fname);
      if (was.Step() == SQLITE_ROW && static_cast<uid_t>(was.ColInt(0)) == writer.uid)
        growth -= was.ColInt(1) + static_cast<std::int64_t>(kStoredRowBytes);
    }
    if (HRESULT room = impl_->CheckGrowth(writer, growth); FAILED(room))
      return room;
    std::string fsuper = Fold(stored.superclass);
    Use u(impl_->classPut.get());
    u.Text(1, fns).Text(2, fname).Text(3, fsuper).Blob(4, w.bytes()).Int(5, writer.uid);
    int rc = u.Step();
    if (rc != SQLITE_DONE)
      return FromSqlite(rc);
    // Whose the class was, and what a change of it converts or deletes, is counted anew.
    impl_->kept.clear();
    if (exists)
      impl_->cache.Clear();
    if (reshapes) {
      if (HRESULT c = impl_->ApplyClassChange(fns, fname, force); FAILED(c))
        return c;
    }
    if (created != nullptr)
      *created = !exists;
    return WBEM_S_NO_ERROR;
  }, /*changesSchema=*/true);
}

HRESULT Repository::DeleteClass(const NamespaceName& ns, std::string_view name,
                                const InstanceWriter& writer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  if (IsSystemName(name)) {
    return Systems().byName.count(name) ? WBEM_E_INVALID_OPERATION : WBEM_E_NOT_FOUND;
  }
  return impl_->Write(fns, [&]() -> HRESULT {
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    ClassDef existing;
    HRESULT hr;
    if (!impl_->LoadDeclared(fns, name, &existing, &hr))
      return hr;
    bool others = false;
    if (HRESULT o = impl_->OthersInstanceOf(fns, impl_->Family(fns, name, true), writer, &others);
        FAILED(o)) {
      return o;
    }
    if (others)
      return WBEM_E_ACCESS_DENIED;
    impl_->kept.clear();
    return impl_->DeleteClassTree(fns, name);
  }, /*changesSchema=*/true);
}

HRESULT Repository::ClassNames(const NamespaceName& ns, std::string_view superclass, bool deep,
                               bool withSystem, std::vector<std::string>* names) {
  names->clear();
  std::optional<ClassWalk> walk;
  OutsideClasses outside;
  HRESULT hr = impl_->LockedWalk(Fold(ns.text), superclass, deep, withSystem, &walk, &outside);
  if (SUCCEEDED(hr))
    *names = walk->Names();
  return hr;
}

HRESULT Repository::EachClass(
    const NamespaceName& ns, std::string_view superclass, bool deep, bool withSystem,
    const std::function<bool(const std::shared_ptr<const ClassDef>&)>& each, MemoryBudget* budget) {
  std::optional<ClassWalk> walk;
  OutsideClasses outside;
  if (HRESULT hr = impl_->LockedWalk(Fold(ns.text), superclass, deep, withSystem, &walk, &outside);
      FAILED(hr)) {
    return hr;
  }
  if (budget != nullptr && !budget->Take(walk->StoredBytes()))
    return WBEM_E_OUT_OF_MEMORY;
  return walk->Run(outside, impl_->maxClassDepth, each) ? WBEM_S_NO_ERROR : WBEM_E_CALL_CANCELLED;
}

HRESULT Repository::SharedClasses(const NamespaceName& ns,
                                  std::shared_ptr<const SharedClassList>* out) {
  std::string fns = Fold(ns.text);
  std::optional<ClassWalk> walk;
  OutsideClasses outside;
  std::uint64_t readAt = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if ((*out = impl_->objects.FindClasses(fns)))
      return WBEM_S_NO_ERROR;
    HRESULT hr = impl_->ReadWalk(fns, "", true, true, &walk, &outside);
    if (FAILED(hr))
      return hr;
    readAt = impl_->writes;
  }
  // A class that no longer resolves (a broken chain) is left out, as GetClass refuses it.
  auto list = std::make_shared<SharedClassList>();
  std::size_t bytes = 0;
  walk->Run(outside, impl_->maxClassDepth, [&](const std::shared_ptr<const ClassDef>& cls) {
    bytes += DecodedBytes(*cls);
    list->push_back(cls);
    return true;
  });
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->writes == readAt)
      impl_->objects.KeepClasses(fns, list, bytes);
  }
  *out = std::move(list);
  return WBEM_S_NO_ERROR;
}

bool Repository::IsA(const NamespaceName& ns, std::string_view name, std::string_view ancestor) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::shared_ptr<const ClassDef> c;
  if (FAILED(impl_->Resolved(Fold(ns.text), name, &c)))
    return NameEquals(name, ancestor);
  return ClassIsA(*c, ancestor);
}

HRESULT Repository::GetInstance(const NamespaceName& ns, std::string_view className,
                                std::string_view keyText, Instance* out) {
  std::string fns = Fold(ns.text);
  std::string kroot;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    std::shared_ptr<const ClassDef> cls;
    HRESULT hr = impl_->Resolved(fns, className, &cls);
    if (FAILED(hr))
      return WBEM_E_NOT_FOUND;
    kroot = Fold(cls->keyClass.empty() ? cls->name : cls->keyClass);
  }
  // The row is read on a reading connection: a large read of another client on its own does
  // not keep this one waiting.
  struct Row {
    std::string fclass;
    std::vector<std::uint8_t> data;
    std::uint32_t owner;
  };
  std::vector<Row> rows;
  {
    HRESULT hr;
    std::optional<Impl::Lease> reader = impl_->Reading(&hr);
    if (!reader)
      return hr;
    Use u((*reader)->instByKey.get());
    u.Text(1, fns).Text(2, kroot).Text(3, keyText);
    int rc;
    while ((rc = u.Step()) == SQLITE_ROW) {
      std::span<const std::uint8_t> blob = u.ColBlob(1);
      rows.push_back({u.ColText(0), std::vector<std::uint8_t>(blob.begin(), blob.end()),
                      static_cast<std::uint32_t>(u.ColInt(3))});
    }
    if (rc != SQLITE_DONE)
      return FromSqlite(rc);
  }
  for (const Row& row : rows) {
    bool member;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      member = impl_->RowIsA(fns, row.fclass, className);
    }
    if (!member)
      continue;
    Reader r(row.data);
    *out = Instance();
    if (!r.Inst(out))
      return WBEM_E_CRITICAL_ERROR;
    out->storedBy = row.owner;
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT Repository::PutInstance(const NamespaceName& ns, const ClassDef& resolved,
                                const Instance& inst, LONG flags, bool* created,
                                const InstanceWriter& writer) {
  std::string keyText = InstanceKeyText(resolved, inst);
  if (keyText.empty())
    return WBEM_E_ILLEGAL_NULL;
  if (HRESULT keys = CheckKeyValues(resolved, inst); FAILED(keys))
    return keys;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  std::string fclass = Fold(resolved.name);
  std::string kroot = Fold(resolved.keyClass.empty() ? resolved.name : resolved.keyClass);
  return impl_->Write(fns, [&]() -> HRESULT {
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    // The key values name one object in the whole hierarchy of the class with the keys: an
    // instance of another class of it that holds them already keeps them.
    std::string held;
    std::int64_t rowid = 0;
    std::int64_t owner = 0;
    std::vector<std::uint8_t> before;
    if (HRESULT hr = impl_->FindRow(fns, kroot, keyText, "", &held, &rowid, &before, &owner);
        FAILED(hr)) {
      return hr;
    }
    if (rowid != 0 && held != fclass)
      return WBEM_E_ALREADY_EXISTS;
    const bool exists = rowid != 0;
    if (exists && (flags & WBEM_FLAG_CREATE_ONLY))
      return WBEM_E_ALREADY_EXISTS;
    if (!exists && (flags & WBEM_FLAG_UPDATE_ONLY))
      return WBEM_E_NOT_FOUND;
    Writer w;
    Instance stored = inst;
    stored.className = resolved.name;
    w.Inst(stored);
    if (exists && !writer.everyInstance && owner != static_cast<std::int64_t>(writer.uid)) {
      // Another user's instance: a compile of the MOF it came from may meet it unchanged.
      if (before != w.bytes())
        return WBEM_E_ACCESS_DENIED;
      if (created != nullptr)
        *created = false;
      return WBEM_S_NO_ERROR;
    }
    std::int64_t growth = static_cast<std::int64_t>(w.bytes().size() + kStoredRowBytes);
    if (exists && owner == static_cast<std::int64_t>(writer.uid))
      growth -= static_cast<std::int64_t>(before.size() + kStoredRowBytes);
    if (HRESULT room = impl_->CheckGrowth(writer, growth); FAILED(room))
      return room;
    Use u(impl_->instPut.get());
    u.Text(1, fns).Text(2, fclass).Text(3, keyText).Blob(4, w.bytes()).Text(5, kroot);
    u.Int(6, writer.uid);
    int rc = u.Step();
    if (rc != SQLITE_DONE)
      return FromSqlite(rc);
    if (exists && owner != static_cast<std::int64_t>(writer.uid))
      impl_->kept.erase(static_cast<uid_t>(owner));
    impl_->Grew(writer.uid, growth);
    if (created != nullptr)
      *created = !exists;
    return WBEM_S_NO_ERROR;
  });
}

HRESULT Repository::DeleteInstance(const NamespaceName& ns, std::string_view className,
                                   std::string_view keyText, const InstanceWriter& writer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  return impl_->Write(fns, [&]() -> HRESULT {
    std::int64_t rowid = 0;
    std::int64_t owner = 0;
    if (HRESULT hr = impl_->FindKeyedRow(fns, className, keyText, &rowid, &owner); FAILED(hr))
      return hr;
    if (!writer.everyInstance && owner != static_cast<std::int64_t>(writer.uid))
      return WBEM_E_ACCESS_DENIED;
    Use u(impl_->instDeleteRow.get());
    u.Int(1, rowid);
    int rc = u.Step();
    impl_->kept.erase(static_cast<uid_t>(owner));
    return rc == SQLITE_DONE ? WBEM_S_NO_ERROR : FromSqlite(rc);
  });
}

HRESULT Repository::InstanceOwner(const NamespaceName& ns, std::string_view className,
                                  std::string_view keyText, uid_t* owner) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string fns = Fold(ns.text);
  std::int64_t rowid = 0;
  std::int64_t stored = 0;
  if (HRESULT hr = impl_->FindKeyedRow(fns, className, keyText, &rowid, &stored); FAILED(hr))
    return hr;
  *owner = static_cast<uid_t>(stored);
  return WBEM_S_NO_ERROR;
}

HRESULT Repository::Instances(const NamespaceName& ns, std::string_view className, bool deep,
                              std::vector<Instance>* out) {
  out->clear();
  std::string fns = Fold(ns.text);
  std::vector<std::string> family;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    family = impl_->Family(fns, className, deep);
  }
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::uint32_t> owners;
  HRESULT hr = impl_->ReadStored(fns, family, nullptr, &rows, &owners);
  if (FAILED(hr))
    return hr;
  out->reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Instance inst;
    Reader r(rows[i]);
    if (!r.Inst(&inst))
      return WBEM_E_CRITICAL_ERROR;
    inst.storedBy = owners[i];
    out->push_back(std::move(inst));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT Repository::SharedInstances(const NamespaceName& ns, std::string_view className, bool deep,
                                    std::shared_ptr<const SharedInstanceList>* out,
                                    MemoryBudget* budget) {
  out->reset();
  std::string fns = Fold(ns.text);
  std::string fclass = Fold(className);
  std::vector<std::string> family;
  std::uint64_t readAfter = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->NamespaceExists(fns))
      return WBEM_E_INVALID_NAMESPACE;
    std::size_t kept = 0;
    if (auto found = impl_->objects.FindInstances(fns, fclass, deep, &kept)) {
      if (budget != nullptr && !budget->Take(kept))
        return WBEM_E_OUT_OF_MEMORY;
      *out = std::move(found);
      return WBEM_S_NO_ERROR;
    }
    family = impl_->Family(fns, className, deep);
    // Taken before the rows are read: a write that begins after it, while they are read,
    // keeps the list from being kept.
    readAfter = impl_->writes;
  }
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::uint32_t> owners;
  HRESULT hr = impl_->ReadStored(fns, family, budget, &rows, &owners);
  if (FAILED(hr))
    return hr;
  auto list = std::make_shared<SharedInstanceList>();
  list->reserve(rows.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::uint8_t>& row = rows[i];
    Instance inst;
    Reader r(row);
    if (!r.Inst(&inst))
      return WBEM_E_CRITICAL_ERROR;
    inst.storedBy = owners[i];
    // The decoded form, its control block and its slot in the list. The budget was asked
    // for the stored bytes and the object before the read; what the decoded form holds
    // beyond them is asked now.
    const std::size_t decoded = DecodedBytes(inst) + kListedInstanceBytes;
    const std::size_t asked = row.size() + kDecodedInstanceBytes;
    if (budget != nullptr && decoded > asked && !budget->Take(decoded - asked))
      return WBEM_E_OUT_OF_MEMORY;
    bytes += decoded;
    list->push_back(std::make_shared<const Instance>(std::move(inst)));
    row = {};
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->writes == readAfter)
      impl_->objects.KeepInstances(fns, fclass, deep, list, bytes);
  }
  *out = std::move(list);
  return WBEM_S_NO_ERROR;
}

std::size_t Repository::CachedBytes() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->objects.bytes();
}

std::size_t Repository::ResolvedClassBytes() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cache.bytes();
}

HRESULT Repository::KeptBy(uid_t uid, std::uint64_t* bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->KeptOf(uid, bytes);
}

}  // namespace platform::wmi
