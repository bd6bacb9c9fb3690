// Heap allocations made by the calling thread, counted by the benchmark binary's own
// operator new, so a benchmark can show what one iteration allocates once warm.
#pragma once

#include <cstdint>

namespace zorva::bench {

std::uint64_t allocations();

}  // namespace zorva::bench
