// GetObject (alone, and beside another client's large reads), PutInstance, a 1000-instance
// query and a meta_class query over a 1400-class schema through the client library and wmid, and
// the same operations on the bare repository in-process (the 1000-instance query should stay within
// 3x of the bare read, and a wmid query's wall time within 1.5x of the processor time it took,
// the client's and wmid's together); a deep class enumeration of a large schema beside the raw
// read of its rows, and what wmid holds with that schema in one, three and six namespaces. Each
// run uses a machine root of its own and stops its wmid at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/repository.h"

namespace {

using namespace platform::wmi;

ClassDef TestClass() {
  ClassDef c;
  c.name = "CKwo_SingleTest";
  PropertyDef id;
  id.name = "ID";
  id.type = CIM_UINT32;
  id.qualifiers.Set({"key", Value::Boolean(true), kDefaultFlavor});
  PropertyDef name;
  name.name = "TestName";
  name.type = CIM_STRING;
  PropertyDef state;
  state.name = "State";
  state.type = CIM_UINT16;
  c.properties = {id, name, state};
  return c;
}

Instance Row(std::uint32_t id) {
  Instance i;
  i.className = "CKwo_SingleTest";
  i.Set("ID", Value::Unsigned(id));
  i.Set("TestName", Value::String(id % 2 ? "MemTest" : "CpuTest"));
  i.Set("State", Value::Unsigned(2));
  return i;
}

// A temporary machine root with root\QEVV1, its class and 1000 instances.
class Machine {
 public:
  Machine() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wendrel-bench-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    setenv("WENDREL_MACHINE", root_.c_str(), 1);
    setenv("WENDREL_WMID", WENDREL_WMID_PATH, 1);
  }
  ~Machine() {
    std::ifstream pid_file(protocol::PidPath());
    long pid = 0;
    if (pid_file >> pid && pid > 0) {
      kill(static_cast<pid_t>(pid), SIGTERM);
      for (int i = 0; i < 500 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ResetConnections();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::unique_ptr<Session> Populated() {
    std::unique_ptr<Session> root, s;
    Session::Open("root", {}, &root);
    Instance ns;
    ns.className = "__NAMESPACE";
    ns.Set("Name", Value::String("QEVV1"));
    root->PutInstance(ns, 0, nullptr);
    Session::Open("root\\QEVV1", {}, &s);
    s->PutClass(TestClass(), 0);
    for (std::uint32_t id = 0; id < 1000; ++id)
      s->PutInstance(Row(id), 0, nullptr);
    return s;
  }

 private:
  std::filesystem::path root_;
};

// wmid's own processor time (all its threads) over the benchmark's timed iterations, as the
// counter "wmid_cpu" (seconds per iteration): a call's CPU time is the client's and wmid's
// together. Pause and Resume go beside the state's PauseTiming and ResumeTiming.
class WmidCpu {
 public:
  explicit WmidCpu(benchmark::State& state) : state_(state) {
    std::ifstream pid_file(protocol::PidPath());
    long pid = 0;
    known_ = pid_file >> pid && pid > 0 &&
             ::clock_getcpuclockid(static_cast<pid_t>(pid), &clock_) == 0;
    Resume();
  }
  ~WmidCpu() {
    Pause();
    if (known_)
      state_.counters["wmid_cpu"] = benchmark::Counter(used_, benchmark::Counter::kAvgIterations);
  }
  WmidCpu(const WmidCpu&) = delete;
  WmidCpu& operator=(const WmidCpu&) = delete;
  void Pause() {
    const double now = Now();
    if (started_ >= 0 && now >= started_)
      used_ += now - started_;
    started_ = -1;
  }
  void Resume() { started_ = Now(); }

 private:
  double Now() {
    timespec now{};
    if (!known_ || ::clock_gettime(clock_, &now) != 0) {
      known_ = false;
      return -1;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  benchmark::State& state_;
  clockid_t clock_{};
  bool known_ = false;
  double started_ = -1;
  double used_ = 0;
};

struct Bare {
  Machine machine;
  std::unique_ptr<Repository> repo;
  NamespaceName ns = *NamespaceName::Parse("root\\QEVV1");
  std::shared_ptr<const ClassDef> cls;
  Bare() {
    HRESULT hr;
    repo = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
    repo->CreateNamespace(ns);
    repo->PutClass(ns, TestClass(), 0);
    repo->GetClass(ns, "CKwo_SingleTest", &cls);
    for (std::uint32_t id = 0; id < 1000; ++id)
      repo->PutInstance(ns, *cls, Row(id), 0);
  }
};

void BM_Wmid_GetObject(benchmark::State& state) {
  Machine m;
  auto s = m.Populated();
  Object o;
  WmidCpu wmid(state);
  for (auto _ : state) {
    if (FAILED(s->GetObject("CKwo_SingleTest.ID=500", 0, &o)))
      state.SkipWithError("GetObject");
  }
}
BENCHMARK(BM_Wmid_GetObject);

void BM_Wmid_PutInstance(benchmark::State& state) {
  Machine m;
  auto s = m.Populated();
  std::uint32_t id = 0;
  WmidCpu wmid(state);
  for (auto _ : state) {
    if (FAILED(s->PutInstance(Row(id++ % 1000), 0, nullptr)))
      state.SkipWithError("PutInstance");
  }
}
BENCHMARK(BM_Wmid_PutInstance);

void BM_Wmid_Query1000(benchmark::State& state) {
  Machine m;
  auto s = m.Populated();
  std::vector<Object> list;
  WmidCpu wmid(state);
  for (auto _ : state) {
    if (FAILED(s->ExecQuery("WQL", "SELECT * FROM CKwo_SingleTest WHERE State <> 9", 0, &list)) ||
        list.size() != 1000) {
      state.SkipWithError("query");
    }
  }
}
BENCHMARK(BM_Wmid_Query1000);

// The same query when a write came before it, as while a test writes its records: wmid has
// dropped what it kept of the namespace and reads the repository again.
void BM_Wmid_Query1000_AfterAWrite(benchmark::State& state) {
  Machine m;
  auto s = m.Populated();
  std::vector<Object> list;
  std::uint32_t id = 0;
  WmidCpu wmid(state);
  for (auto _ : state) {
    state.PauseTiming();
    wmid.Pause();
    if (FAILED(s->PutInstance(Row(id++ % 1000), 0, nullptr)))
      state.SkipWithError("PutInstance");
    wmid.Resume();
    state.ResumeTiming();
    if (FAILED(s->ExecQuery("WQL", "SELECT * FROM CKwo_SingleTest WHERE State <> 9", 0, &list)) ||
        list.size() != 1000) {
      state.SkipWithError("query");
    }
  }
}
BENCHMARK(BM_Wmid_Query1000_AfterAWrite);

// A schema of 1400 classes under one base, in chains of up to 14 levels, asked for every class
// that is a Base.
void BM_Wmid_MetaClassIsA1400(benchmark::State& state) {
  Machine m;
  auto s = m.Populated();
  ClassDef base;
  base.name = "Bench_Base";
  s->PutClass(base, 0);
  for (int i = 1; i < 1400; ++i) {
    ClassDef c;
    c.name = "Bench_C" + std::to_string(i);
    c.superclass = i % 14 == 1 ? "Bench_Base" : "Bench_C" + std::to_string(i - 1);
    s->PutClass(c, 0);
  }
  std::vector<Object> list;
  WmidCpu wmid(state);
  for (auto _ : state) {
    if (FAILED(s->ExecQuery("WQL", "SELECT * FROM meta_class WHERE __this ISA 'Bench_Base'", 0,
                            &list)) ||
        list.size() != 1400) {
      state.SkipWithError("meta_class query");
    }
  }
}
BENCHMARK(BM_Wmid_MetaClassIsA1400);

// GetObject while another client enumerates a 20 MB class again and again, each time after a
// write, so that wmid reads and decodes it anew: the rows are read on a connection of their
// own, so the point read does not wait behind them. The same call alone is measured first in
// the same run; `x_alone` is the call beside the reads against it (goal: within 3x).
void BM_Wmid_GetObject_BesideLargeReads(benchmark::State& state) {
  Machine m;
  {
    HRESULT hr;
    auto repo = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
    NamespaceName ns = *NamespaceName::Parse("root\\QEVV1");
    repo->CreateNamespace(ns);
    repo->PutClass(ns, TestClass(), 0);
    std::shared_ptr<const ClassDef> cls;
    repo->GetClass(ns, "CKwo_SingleTest", &cls);
    const std::string name(1024, 'n');
    for (std::uint32_t id = 0; id < 20000; ++id) {
      Instance row = Row(id);
      row.Set("TestName", Value::String(name));
      repo->PutInstance(ns, *cls, row, 0);
    }
  }
  std::unique_ptr<Session> s, other;
  Session::Open("root\\QEVV1", {}, &s);
  Session::Open("root\\QEVV1", {}, &other);
  Object o;
  using Clock = std::chrono::steady_clock;
  auto per_call = [&](int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (FAILED(s->GetObject("CKwo_SingleTest.ID=500", 0, &o)))
        state.SkipWithError("GetObject");
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
  };
  per_call(50);  // the connection and wmid's caches warm
  const double alone = per_call(1000);
  std::atomic<bool> stop{false};
  std::atomic<long> large_reads{0};
  std::thread reader([&] {
    std::vector<Object> list;
    while (!stop) {
      other->PutInstance(Row(1), 0, nullptr);
      if (SUCCEEDED(other->EnumInstances("CKwo_SingleTest", 0, &list)) && list.size() == 20000)
        ++large_reads;
    }
  });
  const auto first_read_by = Clock::now() + std::chrono::seconds(60);
  while (large_reads == 0 && Clock::now() < first_read_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (large_reads == 0)
    state.SkipWithError("no large read");
  long calls = 0;
  const long reads_before = large_reads;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (FAILED(s->GetObject("CKwo_SingleTest.ID=500", 0, &o)))
      state.SkipWithError("GetObject");
    ++calls;
  }
  const double beside = std::chrono::duration<double>(Clock::now() - start).count() / calls;
  const long reads = large_reads - reads_before;
  stop = true;
  reader.join();
  state.counters["alone_us"] = alone * 1e6;
  state.counters["beside_us"] = beside * 1e6;
  state.counters["x_alone"] = beside / alone;
  state.counters["large_reads"] = static_cast<double>(reads);
}
// Long enough for several large reads to run beside the point reads.
BENCHMARK(BM_Wmid_GetObject_BesideLargeReads)->UseRealTime()->MinTime(3.0);

void BM_Bare_GetInstance(benchmark::State& state) {
  Bare b;
  ObjectPath path;
  path.className = "CKwo_SingleTest";
  path.keys = {{"ID", Value::Unsigned(500)}};
  Instance out;
  for (auto _ : state) {
    std::string key = PathKeyText(*b.cls, path);
    if (FAILED(b.repo->GetInstance(b.ns, "CKwo_SingleTest", key, &out)))
      state.SkipWithError("get");
  }
}
BENCHMARK(BM_Bare_GetInstance);

void BM_Bare_PutInstance(benchmark::State& state) {
  Bare b;
  std::uint32_t id = 0;
  for (auto _ : state) {
    if (FAILED(b.repo->PutInstance(b.ns, *b.cls, Row(id++ % 1000), 0)))
      state.SkipWithError("put");
  }
}
BENCHMARK(BM_Bare_PutInstance);

void BM_Bare_Read1000(benchmark::State& state) {
  Bare b;
  std::vector<Instance> out;
  for (auto _ : state) {
    if (FAILED(b.repo->Instances(b.ns, "CKwo_SingleTest", true, &out)) || out.size() != 1000) {
      state.SkipWithError("read");
    }
  }
}
BENCHMARK(BM_Bare_Read1000);

// ---- A large schema: classes, a deep enumeration and what wmid holds ------------------------

// A schema shaped like the public management schemas: 1450 classes below one root, in chains of
// up to 10, each class and each of its four own properties described at length (the
// descriptions pass on to subclasses, so that a deep class holds several times its own
// declaration), a value map on every third property, and one class in eight an association
// of two earlier classes.
constexpr int kSchemaClasses = 1450;

std::vector<ClassDef> LargeSchema() {
  const std::string text(700, 't');
  std::vector<ClassDef> out;
  std::vector<int> depth;
  auto qualifier = [](const char* name, Value value) {
    return Qualifier{name, std::move(value), kDefaultFlavor};
  };
  for (int i = 0; i < kSchemaClasses; ++i) {
    ClassDef c;
    c.name = "Bench_C" + std::to_string(i);
    int level = 0;
    if (i > 0) {
      int parent = static_cast<int>((static_cast<std::uint64_t>(i) * 2654435761u >> 7) % i);
      while (depth[parent] >= 9)
        parent = static_cast<int>(std::stoi(out[parent].superclass.substr(7)));
      c.superclass = out[parent].name;
      level = depth[parent] + 1;
    }
    depth.push_back(level);
    c.qualifiers.Set(qualifier("Description", Value::String(c.name + text)));
    if (i > 0 && i % 8 == 0) {
      c.qualifiers.Set(qualifier("Association", Value::Boolean(true)));
      for (const char* end : {"Antecedent", "Dependent"}) {
        PropertyDef ref;
        ref.name = std::string(end) + std::to_string(i);
        ref.type = CIM_REFERENCE;
        ref.refClass = out[(i * (end[0] == 'A' ? 3 : 5)) % i].name;
        c.properties.push_back(ref);
      }
    }
    for (int k = 0; k < 4; ++k) {
      PropertyDef p;
      p.name = "P" + std::to_string(i) + "_" + std::to_string(k);
      p.type = k % 2 ? CIM_UINT16 : CIM_STRING;
      if (i == 0 && k == 0)
        p.qualifiers.Set(qualifier("key", Value::Boolean(true)));
      p.qualifiers.Set(qualifier("Description", Value::String(p.name + text)));
      if (k % 3 == 1) {
        Value::Array map, values;
        for (int v = 0; v < 8; ++v) {
          map.push_back(Value::String(std::to_string(v)));
          values.push_back(Value::String("Value " + std::to_string(v) + " of " + p.name));
        }
        p.qualifiers.Set(qualifier("ValueMap", Value::MakeArray(std::move(map))));
        p.qualifiers.Set(qualifier("Values", Value::MakeArray(std::move(values))));
      }
      c.properties.push_back(std::move(p));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The schema in root\Schema1 ... root\SchemaN of the machine's repository, stored before wmid
// starts.
void StoreLargeSchema(int namespaces) {
  HRESULT hr;
  auto repo = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
  const std::vector<ClassDef> schema = LargeSchema();
  for (int n = 1; n <= namespaces; ++n) {
    NamespaceName ns = *NamespaceName::Parse("root\\Schema" + std::to_string(n));
    repo->CreateNamespace(ns);
    for (const ClassDef& c : schema) {
      if (FAILED(repo->PutClass(ns, c, 0)))
        std::fprintf(stderr, "storing %s failed\n", c.name.c_str());
    }
  }
}

// Every class of the schema through wmid, deep: the classes come resolved, so each holds what
// it inherits.
void BM_Wmid_DeepClassEnumeration(benchmark::State& state) {
  Machine m;
  StoreLargeSchema(1);
  std::unique_ptr<Session> s;
  Session::Open("root\\Schema1", {}, &s);
  std::vector<Object> list;
  WmidCpu wmid(state);
  for (auto _ : state) {
    if (FAILED(s->EnumClasses("", 0, &list)) ||
        list.size() < static_cast<std::size_t>(kSchemaClasses))
      state.SkipWithError("deep class enumeration");
  }
  state.counters["classes"] = static_cast<double>(list.size());
}
BENCHMARK(BM_Wmid_DeepClassEnumeration)->Unit(benchmark::kMillisecond);

// The same classes resolved in-process, without wmid, the wire and the client's decoding.
void BM_Bare_ResolveEveryClass(benchmark::State& state) {
  Machine m;
  StoreLargeSchema(1);
  HRESULT hr;
  auto repo = Repository::Open(platform::MachinePath("wmi/repository.db"), &hr);
  const NamespaceName ns = *NamespaceName::Parse("root\\Schema1");
  std::size_t count = 0;
  for (auto _ : state) {
    count = 0;
    repo->EachClass(ns, "", true, true, [&](const std::shared_ptr<const ClassDef>&) {
      ++count;
      return true;
    });
  }
  state.counters["classes"] = static_cast<double>(count);
}
BENCHMARK(BM_Bare_ResolveEveryClass)->Unit(benchmark::kMillisecond);

// The raw read of the same rows: their stored declarations from SQLite, nothing decoded.
void BM_Bare_ReadClassRows(benchmark::State& state) {
  Machine m;
  StoreLargeSchema(1);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(platform::MachinePath("wmi/repository.db").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM classes WHERE ns=?1", -1, &stmt, nullptr);
  std::size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    rows = bytes = 0;
    sqlite3_bind_text(stmt, 1, "root\\schema1", -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(stmt, 0));
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["stored_mb"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Bare_ReadClassRows)->Unit(benchmark::kMillisecond);

long WmidStatus(const char* key) {
  std::ifstream pid_file(protocol::PidPath());
  long pid = 0;
  if (!(pid_file >> pid) || pid <= 0)
    return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == key && status >> value)
      return value;
  }
  return 0;
}

// What wmid holds with the schema in N namespaces, after each was read as clients read a
// schema: a deep enumeration, a meta_class query (which keeps the namespace's class list) and
// an association query (which reads every class), each class looked at once. Counters: wmid's
// resident set before and after (MiB), its peak, and what its caches may hold (80 MiB).
void BM_Wmid_MemoryWithTheSchemaIn(benchmark::State& state) {
  const int namespaces = static_cast<int>(state.range(0));
  Machine m;
  StoreLargeSchema(namespaces);
  std::unique_ptr<Session> first;
  Session::Open("root", {}, &first);
  const double before = static_cast<double>(WmidStatus("VmRSS:")) / 1024;
  for (auto _ : state) {
    for (int n = 1; n <= namespaces; ++n) {
      std::unique_ptr<Session> s;
      Session::Open("root\\Schema" + std::to_string(n), {}, &s);
      std::vector<Object> list;
      if (FAILED(s->EnumClasses("", 0, &list)) ||
          FAILED(s->ExecQuery("WQL", "SELECT * FROM meta_class", 0, &list)))
        state.SkipWithError("enumeration");
      s->ExecQuery("WQL", "REFERENCES OF {Bench_C0} WHERE SchemaOnly", 0, &list);
      Object o;
      for (int i = 0; i < kSchemaClasses; i += 7)
        s->GetObject("Bench_C" + std::to_string(i), 0, &o);
    }
  }
  // The heaps are given back a moment after a large answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["rss_before_mb"] = before;
  state.counters["rss_mb"] = static_cast<double>(WmidStatus("VmRSS:")) / 1024;
  state.counters["peak_mb"] = static_cast<double>(WmidStatus("VmHWM:")) / 1024;
  state.counters["caches_mb"] =
      static_cast<double>(kDefaultObjectCacheBytes + kDefaultResolvedClassBytes) / (1 << 20);
}
BENCHMARK(BM_Wmid_MemoryWithTheSchemaIn)
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The console's report, with the times of each benchmark kept for the goal lines.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  GoalReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      Times& times = times_[run.benchmark_name()];
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      times.wall = run.GetAdjustedRealTime() / unit;
      times.cpu = run.GetAdjustedCPUTime() / unit;
      auto wmid = run.counters.find("wmid_cpu");
      times.wmid = wmid == run.counters.end() ? -1 : wmid->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The goals: the 1000-instance query within 3x the bare read, and both wmid queries' wall
  // time within 1.5x of the CPU time the call took, the client's and wmid's together.
  void PrintGoals() const {
    const Times& bare = Find("BM_Bare_Read1000");
    const Times& query = Find("BM_Wmid_Query1000");
    if (query.wall > 0 && bare.wall > 0) {
      double ratio = query.wall / bare.wall;
      std::printf("query of 1000 instances: %.3g ms, the bare read %.3g ms: %.1fx the bare read "
                  "(goal: 3x or less, %s)\n",
                  Ms(query.wall), Ms(bare.wall), ratio, ratio <= 3 ? "met" : "not met");
    }
    const Times& after = Find("BM_Wmid_Query1000_AfterAWrite");
    if (after.wall > 0 && bare.wall > 0 && after.cpu > 0) {
      std::printf("query of 1000 instances after a write: %.1fx the bare read, wall %.1fx its "
                  "CPU time%s (not a goal: nothing kept to answer from)\n",
                  after.wall / bare.wall, after.wall / Cpu(after),
                  after.wmid >= 0 ? " with wmid's" : " (the client's alone: wmid's unknown)");
    }
    const Times& classes = Find("BM_Wmid_DeepClassEnumeration");
    const Times& rows = Find("BM_Bare_ReadClassRows");
    const Times& resolved = Find("BM_Bare_ResolveEveryClass");
    if (classes.wall > 0 && rows.wall > 0) {
      std::printf(
          "deep class enumeration of %d classes: %.3g ms, the raw read of their rows "
          "%.3g ms (%.1fx), their resolution in-process %.3g ms (no goal)\n",
          kSchemaClasses, Ms(classes.wall), Ms(rows.wall), classes.wall / rows.wall,
          Ms(resolved.wall));
    }
    for (const char* name : {"BM_Wmid_Query1000", "BM_Wmid_MetaClassIsA1400"}) {
      const Times& times = Find(name);
      if (times.cpu <= 0)
        continue;
      if (times.wmid < 0) {
        std::printf("%s: wmid's CPU time unknown (no goal)\n", name);
        continue;
      }
      double ratio = times.wall / Cpu(times);
      std::printf("%s: wall %.3g ms, CPU %.3g ms (the client %.3g ms, wmid %.3g ms): wall "
                  "%.1fx the CPU time (goal: 1.5x or less, %s)\n",
                  name, Ms(times.wall), Ms(Cpu(times)), Ms(times.cpu), Ms(times.wmid), ratio,
                  ratio <= 1.5 ? "met" : "not met");
    }
  }

 private:
  struct Times {
    double wall = 0, cpu = 0;  // per iteration, in seconds
    double wmid = -1;          // wmid's CPU per iteration in seconds, -1 when unknown
  };
  static double Cpu(const Times& times) { return times.cpu + std::max(times.wmid, 0.0); }
  static double Ms(double seconds) { return seconds * 1e3; }
  const Times& Find(const char* name) const {
    static const Times none;
    auto it = times_.find(name);
    return it == times_.end() ? none : it->second;
  }
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintGoals();
  return 0;
}
