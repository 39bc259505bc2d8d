// A v2rayN database of huge texts (Remarks and Address of several MiB per
// row, as a crafted file holds them): time of the import and the growth of
// the peak resident size while it runs, which stays near the size of the
// kept parts whatever the texts' size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "nodes/import.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

// VmHWM in bytes; writing "5" to clear_refs starts it again from the current size.
size_t peakResident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    size_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// rows rows, each with Remarks and Address of mib MiB; every other one of
// an unsupported type.
void writeHugeDatabase(const std::string& file, int rows, int mib) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const std::string half = std::to_string(mib * 1024 * 512);
  const std::string sql =
      "CREATE TABLE ProfileItem (IndexId TEXT PRIMARY KEY, Remarks TEXT, ConfigType INTEGER, Address TEXT, "
      "Port INTEGER, Password TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO ProfileItem SELECT 'r' || i, replace(hex(zeroblob(" + half +
      ")), '00', 'ab'), CASE WHEN i % 2 = 0 THEN 2 ELSE 6 END, replace(hex(zeroblob(" + half +
      ")), '00', 'cd'), 443, 'pw' FROM n;";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_HugeV2rayNImport(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int mib = static_cast<int>(state.range(1));
  test::TempDir dir("v2rayn-bench");
  const std::string file = dir / "guiConfigs/guiNDB.db";
  writeHugeDatabase(file, rows, mib);
  size_t growth = 0, warnings = 0;
  for (auto _ : state) {
    resetPeak();
    const size_t before = peakResident();
    auto r = importV2rayN(dir.path());
    growth = std::max(growth, peakResident() - before);
    if (r) warnings = r->warnings.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["peakGrowthMiB"] = static_cast<double>(growth) / (1 << 20);
  state.counters["textMiB"] = static_cast<double>(rows) * mib * 2;
  state.counters["warnings"] = static_cast<double>(warnings);
}
BENCHMARK(BM_HugeV2rayNImport)->Args({8, 16})->Args({8, 64})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
