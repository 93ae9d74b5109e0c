// A sync plan of a large library travels twice: written as the planning
// answer and read back when the page asks to run it. Both must stay well under
// the time a user notices for plans of tens of thousands of actions.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "common/json_fields.h"
#include "library/job_models.h"

namespace {

using velquin::models::SyncPlan;
using velquin::models::SyncPlanAction;

SyncPlan sample_plan(int actions) {
  SyncPlan plan{7, "Player", "/media/player", {}, 0, 0, 0, 0, 0, 0, 0};
  plan.actions.reserve(static_cast<std::size_t>(actions));
  for (int i = 0; i < actions; ++i) {
    std::string name = "Artist " + std::to_string(i % 300) + "/Album " + std::to_string(i % 2000) + "/" +
                       std::to_string(i % 20 + 1) + " - Title " + std::to_string(i) + ".flac";
    plan.actions.push_back(SyncPlanAction{"COPY", "/music/" + name, "/media/player/Music/" + name, i + 1, std::nullopt,
                                          30000000 + i, "New"});
    plan.total_bytes += 30000000 + i;
    ++plan.total_copy;
  }
  return plan;
}

void BM_WriteSyncPlan(benchmark::State& state) {
  SyncPlan plan = sample_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velquin::json::dump(to_json(plan)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteSyncPlan)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

// What the planning command answers: the text written straight from the plan.
void BM_WriteSyncPlanText(benchmark::State& state) {
  SyncPlan plan = sample_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(to_json_text(plan));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteSyncPlanText)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_BuildSyncPlanJson(benchmark::State& state) {
  SyncPlan plan = sample_plan(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(to_json(plan));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSyncPlanJson)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ParseSyncPlanText(benchmark::State& state) {
  std::string text = velquin::json::dump(to_json(sample_plan(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(velquin::json_fields::parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseSyncPlanText)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadSyncPlan(benchmark::State& state) {
  std::string text = velquin::json::dump(to_json(sample_plan(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    auto value = velquin::json_fields::parse(text);
    auto plan = velquin::models::read_sync_plan(*value);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndReadSyncPlan)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
