// Registry speed: RegQueryValueExA and RegSetValueExA of a DWORD against the same point read and
// write done with a bare prepared SQLite statement on the database file that holds the key (the
// user's hive); and a write to HKLM, which puts the view other users read in place before it
// returns.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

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
  BareDatabase() {
    sqlite3_open_v2(Machine().database().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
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

void BM_RegSetValueExA_Hklm_Dword(benchmark::State& state) {
  SetDwords(state, Machine().machine_key());
}
BENCHMARK(BM_RegSetValueExA_Hklm_Dword);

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
