// What remembering one written event costs a destination: the keys in memory only, against
// the same with each key appended to the destination's file (and the file written anew each
// 10,000 keys), measured in one run. An event delivered again costs a look-up in both.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "destinations/redelivery.h"
#include "support/diag.h"

namespace {

using namespace zorva;

RecentKeys::Key key(std::uint64_t n) { return {n * 0x9e3779b97f4a7c15ull, n ^ 0x5bd1e995ull}; }

void remember_each(benchmark::State& state, RecentDeliveries& recent) {
    std::uint64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(recent.once(key(++n), [] { return Delivery::Done; }));
}

void BM_RememberInMemory(benchmark::State& state) {
    RecentDeliveries recent;
    remember_each(state, recent);
}
BENCHMARK(BM_RememberInMemory);

void BM_RememberInMemoryAndFile(benchmark::State& state) {
    char folder[] = "/tmp/zorva-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    set_diagnostic_sink([](std::string_view) {});
    {
        auto recent = std::make_unique<RecentDeliveries>(std::string(folder) + "/state", "zorva_protected");
        if (!recent->kept()) state.SkipWithError("the file could not be used");
        remember_each(state, *recent);
    }
    set_diagnostic_sink(nullptr);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RememberInMemoryAndFile);

}  // namespace
