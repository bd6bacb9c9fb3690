// What the line-reader benchmarks share: a message with its receive time, read over and over.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "support/message.h"

namespace zorva::bench {

inline MemoryMessage line_message(std::string text) {
    return MemoryMessage{{"MESSAGE", std::move(text)},
                         {"UNIXTIME", "1709604367"},
                         {"ISODATE", "2024-03-05T05:06:07+03:00"}};
}

// Calls read(msg) on one message holding text, once per iteration.
template <class Read>
void read_each(benchmark::State& state, Read read, std::string text) {
    MemoryMessage msg = line_message(std::move(text));
    for (auto _ : state) benchmark::DoNotOptimize(read(msg));
}

template <class Reader>
void read_line(benchmark::State& state, const Reader& reader, std::string text) {
    read_each(state, [&](Message& msg) { return reader.read(msg); }, std::move(text));
}

}  // namespace zorva::bench
