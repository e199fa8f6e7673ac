// Registry speed: RegQueryValueExA and RegSetValueExA of a DWORD against the same point read and
// write done with a bare prepared SQLite statement on the database file that holds the key (the
// user's hive); and a write to HKLM, whose changes are in the view other users read before it
// returns, with HKLM holding 28 KB, 1 MB and 4 MB, each beside a bare SQLite upsert and commit
// on the machine's database timed in the same run. And whole `reg` commands, each a process of
// its own that opens the machine's database, writes or reads one value and exits, on a machine
// of 28 KB, 1 MB and 4 MB of HKLM, also after many earlier commands, beside a bare SQLite open
// and first read of the same database file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "platform/registry.h"

extern char** environ;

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

// Runs `reg` with `args` in the machine root `machine`, its output thrown away; true when it
// exited 0.
bool RunReg(const std::filesystem::path& machine, const std::vector<std::string>& args) {
  std::vector<std::string> env_text{"WENDREL_MACHINE=" + machine.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "WENDREL_MACHINE=", 16) != 0)
      env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text)
    env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text{WENDREL_REG_PROGRAM};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A machine root that this process never opens itself, so that each command finds the
// database as the commands before it left it (no connection of ours keeps its log in use):
// HKLM filled with `kib` values of 4,000 characters by one import, then `earlier` commands
// that each write one value.
class CommandMachine {
 public:
  CommandMachine(std::int64_t kib, std::int64_t earlier) {
    const std::filesystem::path file = folder_.path() / "fill.reg";
    {
      std::ofstream out(file);
      out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fill]\n";
      const std::string text(4000, 'x');
      for (std::int64_t i = 0; i < kib / 4; ++i)
        out << "\"Value" << i << "\"=\"" << text << "\"\n";
      out << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n\"Written\"=dword:00000000\n";
    }
    ok_ = RunReg(machine(), {"import", file.string()});
    for (std::int64_t i = 0; ok_ && i < earlier; ++i)
      ok_ = RunReg(machine(), {"add", "HKLM\\SOFTWARE\\Bench", "/v", "Earlier" + std::to_string(i),
                               "/t", "REG_DWORD", "/d", std::to_string(i), "/f"});
  }
  bool ok() const { return ok_; }
  std::filesystem::path machine() const { return folder_.path(); }
  std::filesystem::path database() const { return machine() / "registry" / "registry.db"; }

 private:
  bench::BenchFolder folder_;
  bool ok_ = false;
};

// A bare open of the database as the registry opens it, the first read of one value, and the
// close: what any process that reads the file pays at the least.
bool BareOpenAndRead(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  sqlite3_busy_timeout(db, 10000);
  ok = ok && sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr,
                          nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* read = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "SELECT type, data FROM vals WHERE fname='written' AND key=(SELECT "
                                "id FROM keys WHERE fname='bench' AND parent=(SELECT id FROM keys "
                                "WHERE fname='software' AND parent=(SELECT id FROM keys WHERE "
                                "parent IS NULL AND fname='hkey_local_machine')))",
                                -1, &read, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_step(read) == SQLITE_ROW;
  sqlite3_finalize(read);
  sqlite3_close_v2(db);
  return ok;
}

// One whole `reg` command per iteration (add a DWORD when state.range(2) is 1, query it when
// 0) with HKLM holding state.range(0) KiB after state.range(1) earlier commands; then as many
// bare opens and first reads of the same database file. Counters: command_us, bare_open_us and
// their ratio; a command's time stays flat across the sizes and the earlier commands when each
// open costs the same.
void BM_RegCommand(benchmark::State& state) {
  CommandMachine machine(state.range(0), state.range(1));
  if (!machine.ok()) {
    state.SkipWithError("could not fill the machine with reg");
    return;
  }
  const bool write = state.range(2) == 1;
  DWORD value = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++value;
    const bool ok =
        write ? RunReg(machine.machine(), {"add", "HKLM\\SOFTWARE\\Bench", "/v", "Written", "/t",
                                           "REG_DWORD", "/d", std::to_string(value), "/f"})
              : RunReg(machine.machine(), {"query", "HKLM\\SOFTWARE\\Bench", "/v", "Written"});
    if (!ok)
      state.SkipWithError("reg failed");
  }
  const double command = MicrosecondsSince(start, state.iterations());
  std::error_code ec;
  const std::uintmax_t log_size =
      std::filesystem::file_size(machine.database().string() + "-wal", ec);
  const double log_bytes = ec ? 0.0 : static_cast<double>(log_size);
  start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(state.iterations()); ++i) {
    if (!BareOpenAndRead(machine.database()))
      state.SkipWithError("bare open failed");
  }
  const double bare = MicrosecondsSince(start, state.iterations());
  state.counters["command_us"] = command;
  state.counters["bare_open_us"] = bare;
  state.counters["command_per_bare_open"] = bare > 0 ? command / bare : 0;
  // What the commands left of the write-ahead log for the next one to read (before the bare
  // opens, whose last close removes it).
  state.counters["log_bytes"] = log_bytes;
  state.SetLabel(std::string(write ? "reg add" : "reg query") + ", " +
                 std::to_string(state.range(0)) + " KiB of HKLM, " +
                 std::to_string(state.range(1)) + " earlier commands");
}
BENCHMARK(BM_RegCommand)
    ->ArgNames({"kib", "earlier", "write"})
    ->Args({28, 0, 1})
    ->Args({1024, 0, 1})
    ->Args({4096, 0, 1})
    ->Args({1024, 200, 1})
    ->Args({28, 0, 0})
    ->Args({1024, 0, 0})
    ->Args({4096, 0, 0})
    ->Args({1024, 200, 0})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
