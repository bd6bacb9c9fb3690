// Cost of the events log's marker scan on a long unterminated line, at 1 MB and 10 MB: the
// time should follow the length (equal bytes per second), and the event after the one that
// scanned the line should not pay for it again.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "destinations/events_log_writer.h"
#include "support/diag.h"

namespace {

using namespace zorva;

// A line that begins like a marker and never ends: the worst case, since it must be kept
// until it ends or grows past the bound.
std::string unterminated_line(std::size_t size) {
    std::string line = R"({"MSG":{"zorva-audit":{"message_id":"log_rotated","text":")";
    line.resize(size, 'x');
    return line;
}

// The line in the 64 KiB pieces that the writer reads, then its end. One scan throughout, as
// the writer keeps its own: the memory it holds for a line is allocated once.
void BM_EventsLogScanUnterminatedLine(benchmark::State& state) {
    const std::string line = unterminated_line(static_cast<std::size_t>(state.range(0)));
    EventsLogScan scan("zorva-audit");
    for (auto _ : state) {
        for (std::size_t at = 0; at < line.size(); at += 1 << 16)
            benchmark::DoNotOptimize(scan.feed(std::string_view(line).substr(at, 1 << 16)));
        benchmark::DoNotOptimize(scan.feed("\n"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EventsLogScanUnterminatedLine)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The writer on a log that ends in the long line, with stand-ins for its commands: the first
// event of a process reads no more than the log's last 64 KiB and passes over the line (and
// ends it), the next one reads only what came after.
class LogWithLongLine {
public:
    explicit LogWithLongLine(std::size_t size)
        : path_((std::filesystem::temp_directory_path() / ("zorva-scan-bench-" + std::to_string(getpid()))).string()),
          line_(unterminated_line(size)) {
        set_diagnostic_sink([](std::string_view) {});  // the missing groups of this machine
    }
    ~LogWithLongLine() {
        std::remove(path_.c_str());
        std::remove((path_ + ".lock").c_str());
        set_diagnostic_sink(nullptr);
    }
    void reset() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        (void)!::write(fd, line_.data(), line_.size());
        ::close(fd);
    }
    EventsLogWriter writer() const {
        EventsLogWriter::Hooks hooks;
        hooks.run = [](const std::vector<std::string>&, const CommandLimits&) {
            CommandResult r;
            r.started = true;
            r.exit_status = 0;
            return r;
        };
        return EventsLogWriter(path_, "zorva-audit", std::move(hooks));
    }

private:
    std::string path_;
    std::string line_;
};

const MemoryMessage kEvent{{"PRIORITY", "info"}, {"MSG.zorva-audit.message_id", "bench"}};
const std::vector<std::string> kNames{"MSG.zorva-audit.message_id"};

void BM_EventsLogFirstEventAfterLongLine(benchmark::State& state) {
    LogWithLongLine log(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        log.reset();
        EventsLogWriter w = log.writer();
        state.ResumeTiming();
        benchmark::DoNotOptimize(w.send(kEvent, kNames));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EventsLogFirstEventAfterLongLine)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_EventsLogNextEventAfterLongLine(benchmark::State& state) {
    LogWithLongLine log(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        log.reset();
        EventsLogWriter w = log.writer();
        w.send(kEvent, kNames);
        state.ResumeTiming();
        benchmark::DoNotOptimize(w.send(kEvent, kNames));
    }
}
BENCHMARK(BM_EventsLogNextEventAfterLongLine)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
