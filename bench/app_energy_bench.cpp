// The parts of the energy per application on this machine's real cgroup tree and processes: one sample
// of the groups, one of the processes, the machine's CPU time, the split and the live file. Reported as
// CPU time per call; bench/app_energy_run.sh sets them against a whole service sample.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "AppEnergy.h"
#include "kivo/AppEnergyFile.h"
#include "kivo/platform/root.h"

namespace {

void BM_MachineCpuTime(benchmark::State& state) {
    kivo::platform::MachineCpuTime m;
    for (auto _ : state) benchmark::DoNotOptimize(kivo::platform::ReadMachineCpuTime(&m));
}
BENCHMARK(BM_MachineCpuTime);

void BM_SampleGroups(benchmark::State& state) {
    auto tree = kivo::platform::CgroupTree::Open();
    if (!tree) {
        state.SkipWithError("no cgroup v2 tree");
        return;
    }
    kivo::service::CAppCpuReader reader(std::move(tree));
    std::vector<kivo::service::AppCpu> apps;
    uint64_t busy = 0;
    reader.Sample(&apps, &busy);
    for (auto _ : state) reader.Sample(&apps, &busy);
    state.counters["groups"] = double(reader.TrackedCount());
}
BENCHMARK(BM_SampleGroups);

void BM_SampleProcesses(benchmark::State& state) {
    kivo::service::CAppCpuReader reader(nullptr);
    std::vector<kivo::service::AppCpu> apps;
    uint64_t busy = 0;
    reader.Sample(&apps, &busy);
    for (auto _ : state) reader.Sample(&apps, &busy);
    state.counters["processes"] = double(reader.TrackedCount());
}
BENCHMARK(BM_SampleProcesses);

void BM_SplitTwentyApps(benchmark::State& state) {
    std::vector<kivo::service::AppCpu> apps;
    for (int i = 0; i < 20; ++i) apps.push_back({"app" + std::to_string(i), uint64_t(1000 * i)});
    for (auto _ : state) benchmark::DoNotOptimize(kivo::service::SplitEnergy(30'000'000, 20'000'000, 500'000, apps));
}
BENCHMARK(BM_SplitTwentyApps);

void BM_WriteLiveFile(benchmark::State& state) {
    char dir[] = "/tmp/kivo-apps-bench.XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    kivo::platform::SetMachineRootOverride(dir);
    kivo::apps::LiveApps live;
    live.source = "estimate";
    for (int i = 0; i < 20; ++i) live.rows.push_back({"app" + std::to_string(i), kivo::apps::RowKind::kApp, 1000, 1000});
    for (auto _ : state) benchmark::DoNotOptimize(kivo::apps::WriteLiveFile(live));
    kivo::platform::SetMachineRootOverride("");
    std::string cmd = std::string("rm -rf ") + dir;
    benchmark::DoNotOptimize(system(cmd.c_str()));
}
BENCHMARK(BM_WriteLiveFile);

}  // namespace

BENCHMARK_MAIN();
