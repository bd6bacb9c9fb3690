// The kernel's memory report read into the figures of the memory source.
#include "fuzz_support.h"
#include "sources/resource_figures.h"

using namespace zorva;

namespace {
void setup() {}

void one(std::string_view input) {
    fuzz::take_generation(input);
    try {
        MemoryFigures f = parse_memory_figures(input);
        if (f.available_bytes < 0) std::abort();
    } catch (const Error&) {
        // a report without both figures
    }
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
