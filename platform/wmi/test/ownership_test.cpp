// Who may change what the repository stores: an instance belongs to the user who made it, and
// to root once root has written it; a writer other than root changes, deletes and reshapes only
// what is its own, and what was stored before owners were kept is root's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/status.h"
#include "property_def.h"

namespace platform::wmi {
namespace {

// Runs writes and deletions against a repository database as root and as two ordinary users, and
// checks both the returned status and what is stored afterwards. SetUp opens the database, creates
// the namespace, stores CKwo_Result and reads the class back into cls_, which Put needs for each
// write. The writer passed with a call decides whose rights apply, and Stored or InstanceOwner
// then reads the outcome. The last test closes the repository, alters its file through SQLite and
// opens it again.
constexpr InstanceWriter kRoot{0, true};
constexpr InstanceWriter kMember{5001, false};
// A second ordinary user shows that a refusal protects one user from another, not just root from
// the rest.
constexpr InstanceWriter kOther{5002, false};

using testing::Prop;

class WmiOwnership : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // A failed ASSERT inside Open returns only from Open, so this wrapper is what stops SetUp from
    // going on with a null repo_.
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(repo_->CreateNamespace(ns_), WBEM_S_NO_ERROR);
    ASSERT_EQ(repo_->PutClass(ns_, Class("CKwo_Result", CIM_UINT16), 0), WBEM_S_NO_ERROR);
    ASSERT_EQ(repo_->GetClass(ns_, "CKwo_Result", &cls_), WBEM_S_NO_ERROR);
  }

  void Open() {
    HRESULT hr;
    // An open repository turns away a second opener, and the old one is released only after this
    // call returns. A test that reopens must therefore reset repo_ first.
    repo_ = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
    ASSERT_TRUE(repo_) << std::hex << hr;
  }

  static ClassDef Class(const char* name, CimType result_type) {
    ClassDef c;
    c.name = name;
    // The order matters: a later test reaches TestResult as properties[1].
    c.properties = {Prop("ID", CIM_UINT32, true),
                    Prop("TestResult", result_type)};
    return c;
  }

  static Instance Result(std::uint64_t id, std::uint64_t result) {
    Instance i;
    i.className = "CKwo_Result";
    i.Set("ID", Value::Unsigned(id));
    i.Set("TestResult", Value::Unsigned(result));
    return i;
  }

  // Creates the instance or replaces the one with the same ID, so the same call serves for both
  // making and changing.
  HRESULT Put(const InstanceWriter& writer, std::uint64_t id, std::uint64_t result) {
    return repo_->PutInstance(ns_, *cls_, Result(id, result), 0, nullptr, writer);
  }
  HRESULT Delete(const InstanceWriter& writer, std::uint64_t id) {
    // The key text uses the property name in lower case, so ID 3 is addressed as "id=3".
    return repo_->DeleteInstance(ns_, "CKwo_Result", "id=" + std::to_string(id), writer);
  }
  // The stored TestResult, -1 when there is no such instance.
  long long Stored(std::uint64_t id) {
    Instance found;
    if (FAILED(repo_->GetInstance(ns_, "CKwo_Result", "id=" + std::to_string(id), &found)))
      return -1;
    const Value* v = found.Find("TestResult");
    // -2 marks an instance that was found but has no TestResult, which keeps that case apart from
    // a failed read.
    return v == nullptr ? -2 : static_cast<long long>(v->AsUnsigned());
  }

  const NamespaceName ns_ = *NamespaceName::Parse("root\\QEVV1");
  std::unique_ptr<Repository> repo_;
  std::shared_ptr<const ClassDef> cls_;
};

TEST_F(WmiOwnership, InstancesChange_OnlyByTheirOwnerOrRoot) {
  // The rows run in order on one database, and each builds on those before it. Instance 2 goes
  // from 1 to 3 by its owner, stays 3 when another user is refused, and becomes 2 when root writes
  // it; from then on its maker is refused as well. Putting root's instance back unchanged succeeds
  // for the member, since nothing would change.
  struct Step {
    const char* what;
    InstanceWriter writer;
    bool put;  // else a deletion
    std::uint64_t id;
    std::uint64_t result;
    HRESULT hr;
    long long stored;  // TestResult of the instance afterwards
  } steps[] = {
      {"root makes one", kRoot, true, 1, 1, WBEM_S_NO_ERROR, 1},
      {"the member changes root's", kMember, true, 1, 3, WBEM_E_ACCESS_DENIED, 1},
      {"the member puts root's as it is", kMember, true, 1, 1, WBEM_S_NO_ERROR, 1},
      {"the member deletes root's", kMember, false, 1, 0, WBEM_E_ACCESS_DENIED, 1},
      {"the member makes one", kMember, true, 2, 1, WBEM_S_NO_ERROR, 1},
      {"the member changes its own", kMember, true, 2, 3, WBEM_S_NO_ERROR, 3},
      {"another user changes the member's", kOther, true, 2, 1, WBEM_E_ACCESS_DENIED, 3},
      {"another user deletes the member's", kOther, false, 2, 0, WBEM_E_ACCESS_DENIED, 3},
      {"root writes the member's", kRoot, true, 2, 2, WBEM_S_NO_ERROR, 2},
      {"the member changes what root wrote", kMember, true, 2, 3, WBEM_E_ACCESS_DENIED, 2},
      {"the member makes another", kMember, true, 3, 1, WBEM_S_NO_ERROR, 1},
      {"the member deletes its own", kMember, false, 3, 0, WBEM_S_NO_ERROR, -1},
      {"root deletes what it took", kRoot, false, 2, 0, WBEM_S_NO_ERROR, -1},
      {"the member deletes what is not there", kMember, false, 9, 0, WBEM_E_NOT_FOUND, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.put ? Put(s.writer, s.id, s.result) : Delete(s.writer, s.id), s.hr);
    // Reading back after a refusal too catches a write that reports an error but still takes
    // effect.
    EXPECT_EQ(Stored(s.id), s.stored);
  }
  // Starts at a value that is neither root nor a test user, so the 0 expected below must come from
  // the call.
  uid_t owner = 7;
  EXPECT_EQ(repo_->InstanceOwner(ns_, "CKwo_Result", "id=1", &owner), WBEM_S_NO_ERROR);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(repo_->InstanceOwner(ns_, "CKwo_Result", "id=3", &owner), WBEM_E_NOT_FOUND);
}

// Every read of a stored instance says who stored it: the user who made it, root once root has
// written it.
TEST_F(WmiOwnership, InstancesRead_CarryWhoStoredThem) {
  ASSERT_EQ(Put(kRoot, 1, 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put(kMember, 2, 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put(kMember, 3, 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(Put(kRoot, 3, 2), WBEM_S_NO_ERROR);
  // Instance 3 was made by the member but last written by root, hence owner 0.
  const std::map<std::uint64_t, std::uint32_t> owners = {{1, 0}, {2, kMember.uid}, {3, 0}};
  for (const auto& [id, owner] : owners) {
    Instance found;
    ASSERT_EQ(repo_->GetInstance(ns_, "CKwo_Result", "id=" + std::to_string(id), &found),
              WBEM_S_NO_ERROR);
    // Comparing with a filled optional makes a missing owner fail even for root, whose uid is 0.
    EXPECT_EQ(found.storedBy, std::optional<std::uint32_t>(owner)) << id;
  }
  std::vector<Instance> listed;
  ASSERT_EQ(repo_->Instances(ns_, "CKwo_Result", true, &listed), WBEM_S_NO_ERROR);
  std::shared_ptr<const SharedInstanceList> shared;
  ASSERT_EQ(repo_->SharedInstances(ns_, "CKwo_Result", true, &shared), WBEM_S_NO_ERROR);
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(listed.size(), owners.size());
  ASSERT_EQ(shared->size(), owners.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::uint64_t id = listed[i].Find("ID")->AsUnsigned();
    // The owner is looked up by ID, so this check does not depend on the order in which instances
    // are listed.
    EXPECT_EQ(listed[i].storedBy, std::optional<std::uint32_t>(owners.at(id))) << id;
    EXPECT_EQ((*shared)[i]->storedBy, listed[i].storedBy) << id;
  }
}

// A class or namespace that holds another user's instance is neither deleted nor reshaped by
// the member; what holds only the member's own is.
TEST_F(WmiOwnership, ClassesAndNamespacesWithOthersInstances_StayForTheMember) {
  ASSERT_EQ(Put(kRoot, 1, 1), WBEM_S_NO_ERROR);
  // Only the type of TestResult differs from the stored class, uint16 becoming string, so the
  // stored instances would have to be converted.
  const ClassDef reshaped = Class("CKwo_Result", CIM_STRING);
  EXPECT_EQ(repo_->DeleteClass(ns_, "CKwo_Result", kMember), WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(repo_->PutClass(ns_, reshaped, WBEM_FLAG_UPDATE_FORCE_MODE, nullptr, kMember),
            WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(repo_->DeleteNamespace(ns_, kMember), WBEM_E_ACCESS_DENIED);
  // All three refusals must leave root's instance as it was.
  EXPECT_EQ(Stored(1), 1);

  // This child namespace never receives an instance, so nothing in it belongs to someone else when
  // the member deletes it. CKwo_Own goes into the parent, beside root's instance.
  const NamespaceName mine = *NamespaceName::Parse("root\\QEVV1\\Mine");
  ASSERT_EQ(repo_->CreateNamespace(mine), WBEM_S_NO_ERROR);
  ClassDef own = Class("CKwo_Own", CIM_UINT16);
  ASSERT_EQ(repo_->PutClass(ns_, own, 0, nullptr, kMember), WBEM_S_NO_ERROR);
  std::shared_ptr<const ClassDef> own_class;
  ASSERT_EQ(repo_->GetClass(ns_, "CKwo_Own", &own_class), WBEM_S_NO_ERROR);
  Instance item = Result(5, 1);
  // Result fills in CKwo_Result, so the class name has to be replaced before storing under
  // CKwo_Own.
  item.className = "CKwo_Own";
  ASSERT_EQ(repo_->PutInstance(ns_, *own_class, item, 0, nullptr, kMember), WBEM_S_NO_ERROR);
  own.properties[1].type = CIM_STRING;
  EXPECT_EQ(repo_->PutClass(ns_, own, WBEM_FLAG_UPDATE_FORCE_MODE, nullptr, kMember),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(repo_->DeleteClass(ns_, "CKwo_Own", kMember), WBEM_S_NO_ERROR);
  EXPECT_EQ(repo_->DeleteNamespace(mine, kMember), WBEM_S_NO_ERROR);

  // Root's force mode keeps the owners of what it converts.
  ASSERT_EQ(Put(kMember, 2, 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(repo_->PutClass(ns_, reshaped, WBEM_FLAG_UPDATE_FORCE_MODE, nullptr, kRoot),
            WBEM_S_NO_ERROR);
  // Starts as root's uid, so finding 5001 proves the call filled it in; the next check must then
  // bring it back to 0.
  uid_t owner = 0;
  EXPECT_EQ(repo_->InstanceOwner(ns_, "CKwo_Result", "id=2", &owner), WBEM_S_NO_ERROR);
  EXPECT_EQ(owner, kMember.uid);
  EXPECT_EQ(repo_->InstanceOwner(ns_, "CKwo_Result", "id=1", &owner), WBEM_S_NO_ERROR);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(repo_->DeleteClass(ns_, "CKwo_Result", kRoot), WBEM_S_NO_ERROR);
}

// A database written before owners were kept: its instances are root's.
TEST_F(WmiOwnership, DatabaseWithoutOwners_IsRootsOnceOpened) {
  // The member makes the instance, so a later refusal of the same user can only come from the lost
  // owner now counting as root.
  ASSERT_EQ(Put(kMember, 1, 1), WBEM_S_NO_ERROR);
  // The repository must be closed before its file is altered and opened again.
  repo_.reset();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(platform::MachinePath("wmi/repository.db").c_str(), &raw), SQLITE_OK);
    // Closes the connection even when an ASSERT leaves the test early, and otherwise at the end of
    // the block, before the repository is reopened.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    for (const char* sql : {"DROP INDEX instances_by_owner",
                            "ALTER TABLE instances DROP COLUMN owner", "PRAGMA user_version=1"}) {
      ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
          << sql << ": " << sqlite3_errmsg(db.get());
    }
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(repo_->GetClass(ns_, "CKwo_Result", &cls_), WBEM_S_NO_ERROR);
  // The value differs from the stored 1 on purpose: putting the same value would be allowed and
  // prove nothing.
  EXPECT_EQ(Put(kMember, 1, 3), WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(Stored(1), 1);
  EXPECT_EQ(Put(kRoot, 1, 3), WBEM_S_NO_ERROR);
  EXPECT_EQ(Stored(1), 3);
}

}  // namespace
}  // namespace platform::wmi
