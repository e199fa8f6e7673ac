// Qantel's INI reader: every key and value of a [DeleteInstances] section of 20000 keys, as
// "/DD /INI=" walks it. The goal: well under a second for the whole section.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_folder.h"
#include "wmiconfig/IniFile.h"

namespace {

class BenchFile {
 public:
  BenchFile() : path_((folder_.path() / "delete.ini").string()) {
    std::ofstream out(path_);
    out << "[DeleteInstances]\n";
    for (int i = 0; i < 20000; ++i)
      out << "K" << i << "=QD_Item.Name=\"item" << i << "\"\n";
  }
  const std::string& path() const { return path_; }

 private:
  bench::BenchFolder folder_;
  std::string path_;
};

void BM_DeleteInstancesSection(benchmark::State& state) {
  static BenchFile file;
  for (auto _ : state) {
    qantel::CIniFile ini;
    ini.OpenIni(file.path().c_str(), true);
    std::size_t total = 0;
    for (std::string key = ini.GetFirstKey("DeleteInstances"); !key.empty(); key = ini.GetNextKey())
      total += ini.GetValue("DeleteInstances", key.c_str()).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_DeleteInstancesSection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
