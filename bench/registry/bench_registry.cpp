// Registry speed: RegQueryValueExA and RegSetValueExA of a DWORD against the same point read and
// write done with a bare prepared SQLite statement on the database file that holds the key (the
// user's hive); and a write to HKLM, whose changes are in the view other users read before it
// returns, with HKLM holding 28 KB, 1 MB and 4 MB, each beside a bare SQLite upsert and commit
// on the machine's database timed in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "platform/registry.h"

namespace {

// A machine root of its own for the whole run, removed at exit.
class BenchMachine {
 public:
  BenchMachine() {
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key_, nullptr);
    DWORD value = 5;
    RegSetValueExA(key_, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &machine_key_, nullptr);
  }
  ~BenchMachine() {
    RegCloseKey(key_);
    RegCloseKey(machine_key_);
  }
  HKEY key() const { return key_; }
  HKEY machine_key() const { return machine_key_; }
  std::filesystem::path database() const {
    return root_.path() / "registry" / "users" / std::to_string(::geteuid()) / "hive.db";
  }
  std::filesystem::path machine_database() const {
    return root_.path() / "registry" / "registry.db";
  }

 private:
  bench::BenchMachineRoot root_;  // made first: the key below lives in it
  HKEY key_ = nullptr;
  HKEY machine_key_ = nullptr;
};

BenchMachine& Machine() {
  static BenchMachine machine;
  return machine;
}

// A second connection to the same file, set up as the registry sets up its own.
class BareDatabase {
 public:
  explicit BareDatabase(const std::filesystem::path& file = Machine().database()) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db_, "SELECT key FROM vals WHERE fname='value'", -1, &find, nullptr);
    if (sqlite3_step(find) == SQLITE_ROW)
      key_id_ = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
  }
  ~BareDatabase() { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }
  std::int64_t key_id() const { return key_id_; }

 private:
  sqlite3* db_ = nullptr;
  std::int64_t key_id_ = 0;
};

class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) {
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  }
  ~Prepared() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_RegQueryValueExA_Dword(benchmark::State& state) {
  HKEY key = Machine().key();
  for (auto _ : state) {
    DWORD value = 0, size = sizeof(value), type = 0;
    LONG rc =
        RegQueryValueExA(key, "Value", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc != ERROR_SUCCESS)
      state.SkipWithError("RegQueryValueExA failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegQueryValueExA_Dword);

void BM_BareSqlite_PointRead(benchmark::State& state) {
  Machine();
  BareDatabase db;
  Prepared read(db.get(), "SELECT type, data FROM vals WHERE key=?1 AND fname=?2");
  for (auto _ : state) {
    sqlite3_bind_int64(read.get(), 1, db.key_id());
    sqlite3_bind_text(read.get(), 2, "value", 5, SQLITE_STATIC);
    DWORD value = 0;
    if (sqlite3_step(read.get()) == SQLITE_ROW) {
      std::memcpy(&value, sqlite3_column_blob(read.get(), 1), sizeof(value));
    } else {
      state.SkipWithError("bare read failed");
    }
    sqlite3_reset(read.get());
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareSqlite_PointRead);

// Writes a growing DWORD to `key` once per iteration.
void SetDwords(benchmark::State& state, HKEY key) {
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    LONG rc = RegSetValueExA(key, "Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value));
    if (rc != ERROR_SUCCESS)
      state.SkipWithError("RegSetValueExA failed");
  }
}

void BM_RegSetValueExA_Dword(benchmark::State& state) {
  SetDwords(state, Machine().key());
}
BENCHMARK(BM_RegSetValueExA_Dword);

// HKLM filled with values of 1 KiB under keys of 64 values each, up to `kib` KiB in all.
void FillMachine(std::int64_t kib) {
  static std::int64_t filled = 0;
  std::vector<BYTE> data(1024, 0x42);
  for (; filled < kib; ++filled) {
    std::string key = "SOFTWARE\\BenchFill\\Key" + std::to_string(filled / 64);
    std::string name = "Value" + std::to_string(filled % 64);
    HKEY fill = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &fill, nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExA(fill, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(fill);
  }
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start, std::int64_t count) {
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return count > 0 ? spent.count() / static_cast<double>(count) : 0.0;
}

// A DWORD written to HKLM with HKLM holding state.range(0) KiB; then, in the same run, as many
// bare upserts and commits on the machine's database (WAL, synchronous=NORMAL), which the
// counters put beside ours: bare_us, ours_us and ours_per_bare.
void BM_RegSetValueExA_Hklm_Dword(benchmark::State& state) {
  FillMachine(state.range(0));
  HKEY key = Machine().machine_key();
  auto start = std::chrono::steady_clock::now();
  SetDwords(state, key);
  const double ours = MicrosecondsSince(start, state.iterations());

  BareDatabase db(Machine().machine_database());
  Prepared write(db.get(),
                 "INSERT INTO vals(key, name, fname, type, data) "
                 "VALUES((SELECT id FROM keys WHERE fname='bench' AND parent=(SELECT id FROM keys "
                 "WHERE fname='software' AND parent=(SELECT id FROM keys WHERE parent IS NULL AND "
                 "fname='hkey_local_machine'))), 'Bare', 'bare', 4, ?1) "
                 "ON CONFLICT(key, fname) DO UPDATE SET type=excluded.type, data=excluded.data");
  DWORD value = 0;
  start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(state.iterations()); ++i) {
    ++value;
    sqlite3_bind_blob(write.get(), 1, &value, sizeof(value), SQLITE_STATIC);
    if (sqlite3_step(write.get()) != SQLITE_DONE)
      state.SkipWithError("bare commit failed");
    sqlite3_reset(write.get());
  }
  const double bare = MicrosecondsSince(start, state.iterations());
  state.counters["bare_us"] = bare;
  state.counters["ours_us"] = ours;
  state.counters["ours_per_bare"] = bare > 0 ? ours / bare : 0;
  state.SetLabel(std::to_string(state.range(0)) + " KiB of HKLM");
}
BENCHMARK(BM_RegSetValueExA_Hklm_Dword)->Arg(28)->Arg(1024)->Arg(4096)->MinTime(1.0);

void BM_BareSqlite_Write(benchmark::State& state) {
  Machine();
  BareDatabase db;
  Prepared write(db.get(),
                 "INSERT INTO vals(key, name, fname, type, data) VALUES(?1, 'Bare', 'bare', 4, ?2) "
                 "ON CONFLICT(key, fname) DO UPDATE SET type=excluded.type, data=excluded.data");
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    sqlite3_bind_int64(write.get(), 1, db.key_id());
    sqlite3_bind_blob(write.get(), 2, &value, sizeof(value), SQLITE_STATIC);
    if (sqlite3_step(write.get()) != SQLITE_DONE)
      state.SkipWithError("bare write failed");
    sqlite3_reset(write.get());
  }
}
BENCHMARK(BM_BareSqlite_Write);

// For scale: a read that names its key by path, opening it on every call.
void BM_RegGetValueA_WithPath(benchmark::State& state) {
  Machine();
  for (auto _ : state) {
    DWORD value = 0, size = sizeof(value);
    LONG rc = RegGetValueA(HKEY_CURRENT_USER, "Software\\Bench", "Value", RRF_RT_REG_DWORD, nullptr,
                           &value, &size);
    if (rc != ERROR_SUCCESS)
      state.SkipWithError("RegGetValueA failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegGetValueA_WithPath);

}  // namespace

BENCHMARK_MAIN();
