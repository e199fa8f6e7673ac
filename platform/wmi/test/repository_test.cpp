// The repository on its own: classes with inheritance, keyed instances, deep enumeration,
// namespace deletion, and what survives reopening the database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/machine.h"
#include "platform/testing.h"
#include "platform/wmi/codec.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/status.h"
#include "property_def.h"

namespace platform::wmi {
namespace {

NamespaceName Ns(const char* text) {
  return *NamespaceName::Parse(text);
}

using testing::Prop;

class WmiRepository : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    HRESULT hr;
    repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
    ASSERT_TRUE(repo_) << std::hex << hr;
    ASSERT_EQ(repo_->CreateNamespace(Ns("root\\QEVV1")), WBEM_S_NO_ERROR);
    ClassDef base;
    base.name = "CKwo_Base";
    base.qualifiers.Set({"description", Value::String("base"), kDefaultFlavor});
    base.properties = {Prop("ID", CIM_UINT32, true), Prop("TestName", CIM_STRING)};
    ASSERT_EQ(repo_->PutClass(Ns("root\\QEVV1"), base, 0), WBEM_S_NO_ERROR);
    ClassDef derived;
    derived.name = "CKwo_Derived";
    derived.superclass = "ckwo_base";
    derived.properties = {Prop("State", CIM_UINT16)};
    ASSERT_EQ(repo_->PutClass(Ns("root\\QEVV1"), derived, 0), WBEM_S_NO_ERROR);
  }

  Instance Make(const char* cls, std::uint64_t id) {
    Instance i;
    i.className = cls;
    i.Set("ID", Value::Unsigned(id));
    i.Set("TestName", Value::String("MemTest"));
    return i;
  }

  HRESULT Put(const char* cls, std::uint64_t id) {
    std::shared_ptr<const ClassDef> c;
    HRESULT hr = repo_->GetClass(Ns("root\\QEVV1"), cls, &c);
    if (FAILED(hr))
      return hr;
    return repo_->PutInstance(Ns("root\\QEVV1"), *c, Make(cls, id), 0);
  }

  std::unique_ptr<Repository> repo_;
};

TEST_F(WmiRepository, GetClass_ResolvesInheritanceWithoutCase) {
  std::shared_ptr<const ClassDef> c;
  ASSERT_EQ(repo_->GetClass(Ns("ROOT\\qevv1"), "ckwo_DERIVED", &c), WBEM_S_NO_ERROR);
  EXPECT_EQ(c->name, "CKwo_Derived");
  EXPECT_EQ(c->superclass, "CKwo_Base");
  ASSERT_EQ(c->properties.size(), 3u);
  EXPECT_EQ(c->properties[0].origin, "CKwo_Base");
  EXPECT_TRUE(c->properties[0].IsKey());
  EXPECT_EQ(c->properties[2].origin, "CKwo_Derived");
  const Qualifier* d = c->qualifiers.Find("Description");
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED, 0);
}

TEST_F(WmiRepository, Errors_AreTheWbemCodes) {
  std::shared_ptr<const ClassDef> c;
  EXPECT_EQ(repo_->GetClass(Ns("root\\Nowhere"), "CKwo_Base", &c), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "Missing", &c), WBEM_E_NOT_FOUND);
  ClassDef orphan;
  orphan.name = "Orphan";
  orphan.superclass = "NoSuchBase";
  EXPECT_EQ(repo_->PutClass(Ns("root\\QEVV1"), orphan, 0), WBEM_E_INVALID_SUPERCLASS);
  ClassDef cycle;
  cycle.name = "CKwo_Base";
  cycle.superclass = "CKwo_Derived";
  EXPECT_EQ(repo_->PutClass(Ns("root\\QEVV1"), cycle, 0), WBEM_E_CIRCULAR_REFERENCE);
  ClassDef bad;
  bad.name = "Bad";
  PropertyDef p = Prop("N", CIM_UINT8);
  p.defaultValue = Value::Signed(300);
  bad.properties = {p};
  EXPECT_EQ(repo_->PutClass(Ns("root\\QEVV1"), bad, 0), WBEM_E_TYPE_MISMATCH);
  ClassDef again;
  again.name = "ckwo_base";
  EXPECT_EQ(repo_->PutClass(Ns("root\\QEVV1"), again, WBEM_FLAG_CREATE_ONLY),
            WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(repo_->CreateNamespace(Ns("root\\A\\B")), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(Put("CKwo_Base", 1), WBEM_S_NO_ERROR);
  Instance keyless;
  keyless.className = "CKwo_Base";
  std::shared_ptr<const ClassDef> base;
  ASSERT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "CKwo_Base", &base), WBEM_S_NO_ERROR);
  EXPECT_EQ(repo_->PutInstance(Ns("root\\QEVV1"), *base, keyless, 0), WBEM_E_ILLEGAL_NULL);
}

TEST_F(WmiRepository, Instances_KeyedAndEnumeratedDeep) {
  ASSERT_EQ(Put("CKwo_Base", 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put("CKwo_Derived", 2), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put("CKwo_Base", 1), WBEM_S_NO_ERROR);  // replaces
  std::vector<Instance> all;
  ASSERT_EQ(repo_->Instances(Ns("root\\QEVV1"), "ckwo_base", true, &all), WBEM_S_NO_ERROR);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].className, "CKwo_Derived");
  ASSERT_EQ(repo_->Instances(Ns("root\\QEVV1"), "CKwo_Base", false, &all), WBEM_S_NO_ERROR);
  EXPECT_EQ(all.size(), 1u);

  std::shared_ptr<const ClassDef> base;
  ASSERT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "CKwo_Base", &base), WBEM_S_NO_ERROR);
  ObjectPath path;
  path.className = "CKwo_Base";
  path.keys = {{"id", Value::String("2")}};
  std::string key = PathKeyText(*base, path);
  ASSERT_FALSE(key.empty());
  Instance found;
  ASSERT_EQ(repo_->GetInstance(Ns("root\\QEVV1"), "CKwo_Base", key, &found), WBEM_S_NO_ERROR);
  EXPECT_EQ(found.className, "CKwo_Derived");
  EXPECT_EQ(repo_->DeleteInstance(Ns("root\\QEVV1"), "CKwo_Base", key), WBEM_S_NO_ERROR);
  EXPECT_EQ(repo_->DeleteInstance(Ns("root\\QEVV1"), "CKwo_Base", key), WBEM_E_NOT_FOUND);
}

// Kept lists stay within the bound, least recently used out first; whatever is not kept (or no
// longer) is read again and answers the same; a write drops what was kept of its namespace.
TEST_F(WmiRepository, SharedInstances_StayWithinTheBoundAndAnswerRight) {
  const std::size_t kBound = 8u << 10;
  repo_.reset();
  HRESULT hr;
  repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr, kMaxClassDepth, kBound);
  ASSERT_TRUE(repo_) << std::hex << hr;
  for (std::uint64_t id = 0; id < 10; ++id) {
    ASSERT_EQ(Put("CKwo_Base", id), WBEM_S_NO_ERROR);
    ASSERT_EQ(Put("CKwo_Derived", 100 + id), WBEM_S_NO_ERROR);
  }
  auto ids = [](const SharedInstanceList& list) {
    std::vector<std::uint64_t> out;
    for (const auto& i : list)
      out.push_back(i->Find("ID")->AsUnsigned());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::uint64_t> base, derived;
  for (std::uint64_t id = 0; id < 10; ++id) {
    base.push_back(id);
    derived.push_back(100 + id);
  }
  std::vector<std::uint64_t> both = base;
  both.insert(both.end(), derived.begin(), derived.end());
  struct Read {
    const char* cls;
    bool deep;
    const std::vector<std::uint64_t>* ids;
  } reads[] = {{"CKwo_Base", false, &base},
               {"CKwo_Derived", false, &derived},
               {"CKwo_Base", true, &both}};
  std::shared_ptr<const SharedInstanceList> list, again;
  for (int round = 0; round < 3; ++round) {
    for (const Read& r : reads) {
      SCOPED_TRACE(std::string(r.cls) + (r.deep ? " deep" : ""));
      ASSERT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), r.cls, r.deep, &list), WBEM_S_NO_ERROR);
      EXPECT_EQ(ids(*list), *r.ids);
      EXPECT_GT(repo_->CachedBytes(), 0u);
      EXPECT_LE(repo_->CachedBytes(), kBound);
    }
  }
  // The last one read is kept: the next read shares it.
  ASSERT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), "CKwo_Base", true, &again),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(again, list);
  // A list larger than the whole bound is read each time, and right.
  for (std::uint64_t id = 10; id < 60; ++id)
    ASSERT_EQ(Put("CKwo_Base", id), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), "CKwo_Base", true, &list), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), "CKwo_Base", true, &again),
            WBEM_S_NO_ERROR);
  EXPECT_NE(again, list);
  EXPECT_EQ(again->size(), 70u);
  EXPECT_LE(repo_->CachedBytes(), kBound);
  // A write drops the kept list of its namespace.
  ASSERT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), "CKwo_Derived", false, &list),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(Put("CKwo_Derived", 200), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), "CKwo_Derived", false, &again),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(again->size(), list->size() + 1);
}

// A large schema read class by class: what is kept of the resolved classes stays within its
// bound, least recently used out, and every class reads right, kept or resolved anew; the
// class read last is kept, and one larger than the whole bound is read right each time.
TEST_F(WmiRepository, ResolvedClasses_StayWithinTheirBoundAndAnswerRight) {
  constexpr std::size_t kBound = 64u << 10;
  repo_.reset();
  HRESULT hr;
  repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr, kMaxClassDepth,
                           kDefaultObjectCacheBytes, kBound);
  ASSERT_TRUE(repo_) << std::hex << hr;
  // 100 classes of about 4 KiB each below CKwo_Derived, and one of 128 KiB.
  auto name_of = [](int i) { return "CKwo_Wide" + std::to_string(i); };
  auto text_of = [](int i, std::size_t bytes) { return std::string(bytes, 'a' + i % 26); };
  constexpr int kClasses = 100;
  constexpr int kHuge = kClasses;
  for (int i = 0; i <= kHuge; ++i) {
    ClassDef wide;
    wide.name = name_of(i);
    wide.superclass = "CKwo_Derived";
    PropertyDef text = Prop("Text", CIM_STRING);
    text.defaultValue = Value::String(text_of(i, i == kHuge ? 128u << 10 : 4u << 10));
    wide.properties = {text};
    ASSERT_EQ(repo_->PutClass(Ns("root\\QEVV1"), wide, 0), WBEM_S_NO_ERROR) << i;
  }
  std::shared_ptr<const ClassDef> c, again;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i <= kHuge; ++i) {
      SCOPED_TRACE(name_of(i) + " round " + std::to_string(round));
      ASSERT_EQ(repo_->GetClass(Ns("root\\QEVV1"), name_of(i), &c), WBEM_S_NO_ERROR);
      ASSERT_EQ(c->properties.size(), 4u);
      EXPECT_EQ(c->properties[0].origin, "CKwo_Base");
      EXPECT_TRUE(c->properties[0].IsKey());
      EXPECT_EQ(c->properties[2].origin, "CKwo_Derived");
      ASSERT_EQ(c->properties[3].name, "Text");
      EXPECT_EQ(c->properties[3].defaultValue.AsString(),
                text_of(i, i == kHuge ? 128u << 10 : 4u << 10));
      EXPECT_GT(repo_->ResolvedClassBytes(), 0u);
      EXPECT_LE(repo_->ResolvedClassBytes(), kBound);
      ASSERT_EQ(repo_->GetClass(Ns("root\\QEVV1"), name_of(i), &again), WBEM_S_NO_ERROR);
      if (i == kHuge)
        EXPECT_NE(again, c) << "a class larger than the bound was kept";
      else
        EXPECT_EQ(again, c) << "the class read last was not kept";
    }
  }
}

// Every list a read gives is taken from its budget, kept or read anew; a budget that has no
// room refuses the read before a row of it is read, and keeps nothing.
TEST_F(WmiRepository, SharedInstances_TakeWhatTheyHoldFromTheBudget) {
  class Budget : public MemoryBudget {
   public:
    explicit Budget(std::size_t limit) : limit_(limit) {}
    bool Take(std::size_t bytes) override {
      ++asked;
      if (taken + bytes > limit_)
        return false;
      taken += bytes;
      return true;
    }
    std::size_t taken = 0;
    int asked = 0;

   private:
    std::size_t limit_;
  };
  const std::size_t kBound = 8u << 10;
  repo_.reset();
  HRESULT hr;
  repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr, kMaxClassDepth, kBound);
  ASSERT_TRUE(repo_) << std::hex << hr;
  for (std::uint64_t id = 0; id < 10; ++id)
    ASSERT_EQ(Put("CKwo_Derived", 1000 + id), WBEM_S_NO_ERROR);
  for (std::uint64_t id = 0; id < 200; ++id)
    ASSERT_EQ(Put("CKwo_Base", id), WBEM_S_NO_ERROR);
  struct Case {
    const char* what;
    const char* cls;
    bool deep;
    std::size_t limit;
    HRESULT hr;
    bool kept;
  } cases[] = {
      {"read and kept", "CKwo_Derived", false, SIZE_MAX, WBEM_S_NO_ERROR, true},
      {"given from what was kept", "CKwo_Derived", false, SIZE_MAX, WBEM_S_NO_ERROR, true},
      {"kept, with no room", "CKwo_Derived", false, 16, WBEM_E_OUT_OF_MEMORY, true},
      {"over the cache's bound", "CKwo_Base", true, SIZE_MAX, WBEM_S_NO_ERROR, false},
      {"over the cache's bound, with no room", "CKwo_Base", true, 4u << 10, WBEM_E_OUT_OF_MEMORY,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Budget budget(c.limit);
    const std::size_t kept_before = repo_->CachedBytes();
    std::shared_ptr<const SharedInstanceList> list;
    EXPECT_EQ(repo_->SharedInstances(Ns("root\\QEVV1"), c.cls, c.deep, &list, &budget), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_FALSE(list);
      EXPECT_EQ(budget.taken, 0u);
      EXPECT_EQ(budget.asked, 1) << "refused only after rows were read";
      EXPECT_EQ(repo_->CachedBytes(), kept_before);
      continue;
    }
    ASSERT_TRUE(list);
    // At least the stored bytes of each row, and what the cache counts when it keeps it.
    std::size_t stored = 0;
    for (const auto& inst : *list) {
      Writer w;
      w.Inst(*inst);
      stored += w.bytes().size();
    }
    EXPECT_GE(budget.taken, stored);
    if (c.kept)
      EXPECT_GE(budget.taken + 256, repo_->CachedBytes());
    else
      EXPECT_LE(repo_->CachedBytes(), kBound);
  }
}

// Reads run on connections of their own beside the writer and beside each other: point reads
// are answered while large reads and writes go on, every large read is one whole snapshot, and
// a list read while a write changes the class is never kept past that write.
TEST_F(WmiRepository, ReadsBesideLargeReadsAndWrites_AnswerRightAndKeepNothingStale) {
  constexpr std::uint64_t kRows = 3000;
  constexpr int kWrites = 300;
  const NamespaceName ns = Ns("root\\QEVV1");
  std::shared_ptr<const ClassDef> base;
  ASSERT_EQ(repo_->GetClass(ns, "CKwo_Base", &base), WBEM_S_NO_ERROR);
  auto row = [](std::uint64_t id, const std::string& name) {
    Instance i;
    i.className = "CKwo_Base";
    i.Set("ID", Value::Unsigned(id));
    i.Set("TestName", Value::String(name));
    return i;
  };
  for (std::uint64_t id = 0; id < kRows; ++id)
    ASSERT_EQ(repo_->PutInstance(ns, *base, row(id, std::string(1024, 'n')), 0), WBEM_S_NO_ERROR);
  auto key = [&](std::uint64_t id) {
    ObjectPath path;
    path.className = "CKwo_Base";
    path.keys = {{"ID", Value::Unsigned(id)}};
    return PathKeyText(*base, path);
  };
  auto version_of = [](const Instance& inst) { return inst.Find("TestName")->AsString(); };
  std::atomic<bool> stop{false};
  std::atomic<int> large_reads{0};
  std::atomic<int> wrong_lists{0};
  std::thread large([&] {
    while (!stop) {
      std::shared_ptr<const SharedInstanceList> list;
      if (FAILED(repo_->SharedInstances(ns, "CKwo_Base", true, &list)) || list->size() != kRows)
        ++wrong_lists;
      ++large_reads;
    }
  });
  std::thread writer([&] {
    for (int version = 1; version <= kWrites; ++version)
      EXPECT_EQ(repo_->PutInstance(ns, *base, row(0, "v" + std::to_string(version)), 0),
                WBEM_S_NO_ERROR);
  });
  int point_reads = 0;
  for (std::uint64_t id = 1; large_reads < 3 || point_reads < kWrites; id = id % (kRows - 1) + 1) {
    Instance found;
    ASSERT_EQ(repo_->GetInstance(ns, "CKwo_Base", key(id), &found), WBEM_S_NO_ERROR);
    ASSERT_EQ(found.Find("ID")->AsUnsigned(), id);
    ++point_reads;
  }
  writer.join();
  stop = true;
  large.join();
  EXPECT_EQ(wrong_lists, 0);
  // What the last write wrote, whether the list is read anew or kept.
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<const SharedInstanceList> list;
    ASSERT_EQ(repo_->SharedInstances(ns, "CKwo_Base", true, &list), WBEM_S_NO_ERROR);
    auto first = std::find_if(list->begin(), list->end(),
                              [](const auto& inst) { return inst->Find("ID")->AsUnsigned() == 0; });
    ASSERT_NE(first, list->end());
    EXPECT_EQ(version_of(**first), "v" + std::to_string(kWrites)) << "round " << round;
  }
  Instance last;
  ASSERT_EQ(repo_->GetInstance(ns, "CKwo_Base", key(0), &last), WBEM_S_NO_ERROR);
  EXPECT_EQ(version_of(last), "v" + std::to_string(kWrites));
}

TEST_F(WmiRepository, DeleteNamespace_RemovesChildrenAndKeepsSiblings) {
  ASSERT_EQ(repo_->CreateNamespace(Ns("root\\QEVV1\\Sub")), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->CreateNamespace(Ns("root\\QEVV1_x")), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put("CKwo_Base", 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->DeleteNamespace(Ns("root\\qevv1")), WBEM_S_NO_ERROR);
  EXPECT_EQ(repo_->CheckNamespace(Ns("root\\QEVV1")), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(repo_->CheckNamespace(Ns("root\\QEVV1\\Sub")), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(repo_->CheckNamespace(Ns("root\\QEVV1_x")), WBEM_S_NO_ERROR);
  // A namespace made again under the old name starts empty.
  ASSERT_EQ(repo_->CreateNamespace(Ns("root\\QEVV1")), WBEM_S_NO_ERROR);
  std::shared_ptr<const ClassDef> c;
  EXPECT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "CKwo_Base", &c), WBEM_E_NOT_FOUND);
}

TEST_F(WmiRepository, DeleteClass_TakesSubclassesAndInstances) {
  ASSERT_EQ(Put("CKwo_Derived", 2), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->DeleteClass(Ns("root\\QEVV1"), "ckwo_base"), WBEM_S_NO_ERROR);
  std::shared_ptr<const ClassDef> c;
  EXPECT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "CKwo_Derived", &c), WBEM_E_NOT_FOUND);
  EXPECT_EQ(repo_->DeleteClass(Ns("root\\QEVV1"), "CKwo_Derived"), WBEM_E_NOT_FOUND);
  EXPECT_EQ(repo_->DeleteClass(Ns("root\\QEVV1"), "__NAMESPACE"), WBEM_E_INVALID_OPERATION);
}

// wmid alone opens the repository and holds its lock while it has it open: the side files
// (the shared-memory index its reading connections share too) open to its owner alone, and a
// second opener is turned away instead of reading or writing beside it.
TEST_F(WmiRepository, OpenRepository_IsHeldByItsOpenerAlone) {
  ASSERT_EQ(Put("CKwo_Derived", 9), WBEM_S_NO_ERROR);
  std::vector<Instance> all;
  ASSERT_EQ(repo_->Instances(Ns("root\\QEVV1"), "CKwo_Base", true, &all), WBEM_S_NO_ERROR);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string file = platform::MachinePath("wmi/repository.db").string() + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
  HRESULT hr = WBEM_S_NO_ERROR;
  EXPECT_EQ(Repository::Open(platform::MachinePath("wmi/repository.db"), &hr, 80), nullptr);
  EXPECT_EQ(hr, WBEM_E_SERVER_TOO_BUSY);
  // Namespaces gone are gone for the opener too, also the ones it has looked up before.
  ASSERT_EQ(repo_->CheckNamespace(Ns("root\\QEVV1")), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->DeleteNamespace(Ns("root\\QEVV1")), WBEM_S_NO_ERROR);
  EXPECT_EQ(repo_->CheckNamespace(Ns("root\\QEVV1")), WBEM_E_INVALID_NAMESPACE);
}

TEST_F(WmiRepository, Reopen_KeepsWhatWasWritten) {
  ASSERT_EQ(Put("CKwo_Derived", 9), WBEM_S_NO_ERROR);
  repo_.reset();
  HRESULT hr;
  repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
  ASSERT_TRUE(repo_);
  std::vector<Instance> all;
  ASSERT_EQ(repo_->Instances(Ns("root\\QEVV1"), "CKwo_Base", true, &all), WBEM_S_NO_ERROR);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(*all[0].Find("id") == Value::Unsigned(9));
  std::vector<std::string> names;
  ASSERT_EQ(repo_->ClassNames(Ns("root\\QEVV1"), "", true, false, &names), WBEM_S_NO_ERROR);
  EXPECT_EQ(names, (std::vector<std::string>{"CKwo_Base", "CKwo_Derived"}));
}

// What a bounded writer keeps: its instances stop at its bound while another user's and root's
// go on; deleting one makes room again; the count survives a reopen.
TEST_F(WmiRepository, BoundedWriter_KeepsNoMoreThanItsBound) {
  std::shared_ptr<const ClassDef> cls;
  ASSERT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "CKwo_Base", &cls), WBEM_S_NO_ERROR);
  const InstanceWriter first{1500, false, 64u << 10};
  const InstanceWriter second{1501, false, 64u << 10};
  auto put = [&](const InstanceWriter& writer, std::uint64_t id) {
    Instance inst = Make("CKwo_Base", id);
    inst.Set("TestName", Value::String(std::string(10000, 'x')));
    return repo_->PutInstance(Ns("root\\QEVV1"), *cls, inst, 0, nullptr, writer);
  };
  std::uint64_t id = 1;
  while (id < 100 && put(first, id) == WBEM_S_NO_ERROR)
    ++id;
  const std::uint64_t refused = id;
  EXPECT_EQ(put(first, refused), WBEM_E_QUOTA_VIOLATION);
  EXPECT_GE(refused, 5u);
  std::uint64_t kept = 0;
  ASSERT_EQ(repo_->KeptBy(1500, &kept), WBEM_S_NO_ERROR);
  EXPECT_LE(kept, first.keepLimit);
  EXPECT_GT(kept, first.keepLimit / 2);
  EXPECT_EQ(put(second, 1000), WBEM_S_NO_ERROR);
  EXPECT_EQ(put(InstanceWriter{}, 2000), WBEM_S_NO_ERROR);
  ObjectPath second_path;
  second_path.className = "CKwo_Base";
  second_path.keys = {{"id", Value::String("2")}};
  ASSERT_EQ(
      repo_->DeleteInstance(Ns("root\\QEVV1"), "CKwo_Base", PathKeyText(*cls, second_path), first),
      WBEM_S_NO_ERROR);
  EXPECT_EQ(put(first, refused), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->KeptBy(1500, &kept), WBEM_S_NO_ERROR);
  repo_.reset();
  HRESULT hr;
  repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
  ASSERT_TRUE(repo_);
  std::uint64_t reopened = 0;
  ASSERT_EQ(repo_->KeptBy(1500, &reopened), WBEM_S_NO_ERROR);
  EXPECT_EQ(reopened, kept);
  ASSERT_EQ(repo_->GetClass(Ns("root\\QEVV1"), "CKwo_Base", &cls), WBEM_S_NO_ERROR);
  EXPECT_EQ(put(first, refused + 1), WBEM_E_QUOTA_VIOLATION);
  // Writing less of its own always goes.
  EXPECT_EQ(repo_->PutInstance(Ns("root\\QEVV1"), *cls, Make("CKwo_Base", 1), 0, nullptr, first),
            WBEM_S_NO_ERROR);
}

// A database written before instances were filed by their key class and before keys were
// folded beyond ASCII is brought up to date when it is opened: its instances are reached by
// their paths, also by the base class's, and nothing of it is lost.
TEST_F(WmiRepository, DatabaseOfTheEarlierLayout_IsUpgradedWhenOpened) {
  const NamespaceName ns = Ns("root\\QEVV1");
  std::shared_ptr<const ClassDef> derived;
  ASSERT_EQ(repo_->GetClass(ns, "CKwo_Derived", &derived), WBEM_S_NO_ERROR);
  Instance ascii = Make("CKwo_Derived", 1);
  Instance beyond = Make("CKwo_Derived", 2);
  ClassDef named;
  named.name = "CKwo_Named";
  named.properties = {Prop("Name", CIM_STRING, true)};
  ASSERT_EQ(repo_->PutClass(ns, named, 0), WBEM_S_NO_ERROR);
  std::shared_ptr<const ClassDef> named_class;
  ASSERT_EQ(repo_->GetClass(ns, "CKwo_Named", &named_class), WBEM_S_NO_ERROR);
  Instance word;
  word.className = "CKwo_Named";
  word.Set("Name", Value::String("Ünï"));
  ASSERT_EQ(repo_->PutInstance(ns, *derived, ascii, 0), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->PutInstance(ns, *derived, beyond, 0), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->PutInstance(ns, *named_class, word, 0), WBEM_S_NO_ERROR);
  repo_.reset();
  // The earlier layout: no key class column, keys folded in ASCII only.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(platform::MachinePath("wmi/repository.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    for (const char* sql :
         {"DROP INDEX instances_by_key", "ALTER TABLE instances DROP COLUMN kroot",
          "UPDATE instances SET keytext='name=\"\xC3\x9Cn\xC3\xAF\"' "
          "WHERE fclass='ckwo_named'",
          "PRAGMA user_version=0"}) {
      ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
          << sql << ": " << sqlite3_errmsg(db.get());
    }
  }
  HRESULT hr;
  repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
  ASSERT_TRUE(repo_) << std::hex << hr;
  std::shared_ptr<const ClassDef> base;
  ASSERT_EQ(repo_->GetClass(ns, "CKwo_Base", &base), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->GetClass(ns, "CKwo_Named", &named_class), WBEM_S_NO_ERROR);
  struct Lookup {
    const char* cls;
    std::shared_ptr<const ClassDef> resolved;
    KeyBinding key;
  } lookups[] = {
      {"CKwo_Base", base, {"ID", Value::Unsigned(1)}},
      {"CKwo_Base", base, {"ID", Value::Unsigned(2)}},
      {"CKwo_Named", named_class, {"Name", Value::String("üNÏ")}},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(ValueToText(l.key.value));
    ObjectPath path;
    path.className = l.cls;
    path.keys = {l.key};
    Instance found;
    EXPECT_EQ(repo_->GetInstance(ns, l.cls, PathKeyText(*l.resolved, path), &found),
              WBEM_S_NO_ERROR);
  }
  std::vector<Instance> all;
  ASSERT_EQ(repo_->Instances(ns, "CKwo_Base", true, &all), WBEM_S_NO_ERROR);
  EXPECT_EQ(all.size(), 2u);
  // Filed by key class now: another class of the hierarchy cannot take the same keys.
  EXPECT_EQ(repo_->PutInstance(ns, *base, Make("CKwo_Base", 1), 0), WBEM_E_ALREADY_EXISTS);
}

TEST_F(WmiRepository, LongClassChains_ResolveUpToTheDepthBound) {
  // A repository with a low bound shows where the bound falls; the default one takes chains far
  // past the 64 classes that used to be reported as circular.
  const NamespaceName ns = Ns("root\\QEVV1");
  HRESULT hr;
  auto low = Repository::Open(platform::MachinePath("wmi/low.db"), &hr, 80);
  ASSERT_TRUE(low);
  for (Repository* repo : {repo_.get(), low.get()}) {
    ASSERT_EQ(repo->CreateNamespace(ns),
              repo == low.get() ? WBEM_S_NO_ERROR : WBEM_E_ALREADY_EXISTS);
    std::string last;
    std::size_t depth = 0;
    for (hr = WBEM_S_NO_ERROR; depth < 100 && hr == WBEM_S_NO_ERROR;) {
      ClassDef c;
      c.name = "Chain" + std::to_string(depth + 1);
      c.superclass = last;
      if (depth == 0)
        c.properties = {Prop("ID", CIM_UINT32, true)};
      hr = repo->PutClass(ns, c, 0);
      if (hr == WBEM_S_NO_ERROR) {
        last = c.name;
        ++depth;
      }
    }
    std::shared_ptr<const ClassDef> deepest;
    ASSERT_EQ(repo->GetClass(ns, last, &deepest), WBEM_S_NO_ERROR);
    EXPECT_EQ(deepest->derivation.size(), depth - 1);
    EXPECT_EQ(deepest->derivation.front(), "Chain" + std::to_string(depth - 1));
    EXPECT_EQ(deepest->derivation.back(), "Chain1");
    EXPECT_EQ(deepest->properties.size(), 1u);
    EXPECT_TRUE(repo->IsA(ns, last, "chain1"));
    if (repo == low.get()) {
      EXPECT_EQ(hr, WBEM_E_QUOTA_VIOLATION);  // too deep, not circular
      EXPECT_EQ(depth, 80u);
    } else {
      EXPECT_EQ(hr, WBEM_S_NO_ERROR);
      EXPECT_EQ(depth, 100u);
    }
  }
}

}  // namespace
}  // namespace platform::wmi
