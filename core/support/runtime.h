// Facts about the interpreter that hosts the core, fixed once per process.
#pragma once

#include <atomic>

namespace zorva {

enum class Generation { Py3, Py2 };

namespace detail {
// Read inline: texts ask for it at every decoding.
extern std::atomic<Generation> g_generation;
}  // namespace detail

// Set by the binding when its first module loads; GoogleTest keeps the Py3 default.
void set_generation(Generation g);
inline Generation generation() { return detail::g_generation.load(std::memory_order_relaxed); }

}  // namespace zorva
