// Shared by the fuzz targets: each input is timed, and one that takes longer than 100 ms is
// reported as a crash, since a cost that grows faster than the input is a fault here.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/diag.h"
#include "support/runtime.h"

namespace zorva::fuzz {

constexpr auto kSlowestUnit = std::chrono::milliseconds(100);

// Diagnostics of rejected inputs are expected: they go nowhere.
inline void quiet() {
    set_diagnostic_sink([](std::string_view) {});
}

// The first byte of an input picks the interpreter generation, the rest is the input.
inline Generation take_generation(std::string_view& input) {
    Generation g = (!input.empty() && (input.front() & 1)) ? Generation::Py2 : Generation::Py3;
    if (!input.empty()) input.remove_prefix(1);
    set_generation(g);
    return g;
}

// CPU time of this thread: the machine's other work does not count.
inline std::chrono::nanoseconds thread_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A unit is slow when even the fastest of three runs exceeds the bound; one slow run alone
// may be a cache or page-fault hiccup.
template <class F>
int timed(F&& body, const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto fastest = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3 && fastest > kSlowestUnit; ++run) {
        auto start = thread_time();
        body(input);
        fastest = std::min(fastest, thread_time() - start);
    }
    if (fastest > kSlowestUnit) {
        std::fprintf(stderr, "slow unit: %lld ms for %zu bytes\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()),
                     size);
        std::abort();
    }
    return 0;
}

}  // namespace zorva::fuzz

// Defines the libFuzzer entry points: setup() runs once, before any input is timed.
#define ZORVA_FUZZ_TARGET(setup, body)                                                       \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                      \
        zorva::fuzz::quiet();                                                                 \
        setup();                                                                              \
        return 0;                                                                             \
    }                                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {       \
        return zorva::fuzz::timed(body, data, size);                                          \
    }
