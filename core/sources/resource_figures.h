// The figures the resource sources measure: memory from the kernel's memory report, the
// usage of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva {

struct MemoryFigures {
    std::int64_t available_bytes = 0;  // MemAvailable
    double percent_used = 0;           // (MemTotal - MemAvailable) / MemTotal * 100
};

// Reads MemTotal and MemAvailable (kB) of the report. Throws Error(OSError) when the file
// cannot be read and Error(ValueError) when either line is missing or malformed.
MemoryFigures read_memory_figures(const std::string& path = "/proc/meminfo");
// The same from the report's text.
MemoryFigures parse_memory_figures(std::string_view report);

struct DiskFigures {
    std::int64_t free_bytes = 0;  // blocks available to unprivileged users
    double percent_used = 0;      // used / (used + free) * 100, used = (total - free blocks)
};

// statvfs of the path; throws Error(OSError) with the path when it cannot be measured.
DiskFigures measure_disk(const std::string& path);

}  // namespace zorva
