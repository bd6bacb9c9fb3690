#include "support/runtime.h"

#include <atomic>

namespace zorva {

namespace {
std::atomic<Generation> g_generation{Generation::Py3};
}

void set_generation(Generation g) { g_generation.store(g, std::memory_order_relaxed); }
Generation generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace zorva
