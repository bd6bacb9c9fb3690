// UTF-8 validation and decoding: the one-pass forms agree with the decoder's error, and what
// the "ignore" form keeps decodes.
#include <algorithm>

#include "fuzz_support.h"
#include "support/utf8.h"
#include "text/utf8_decode.h"
#include "test_support.h"  // tests/core: the decoding oracle

using namespace zorva;

namespace {
void setup() {}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    auto error = utf8_decode_error(input, g);
    if (utf8_decodes(input, g) == error.has_value()) std::abort();
    if (g == Generation::Py3 && valid_utf8(input) == error.has_value()) std::abort();
    std::string kept = utf8_ignoring_errors(input, g);
    if (!utf8_decodes(kept, g)) std::abort();
    // The oracle copies the rest of the input at every error it steps over, so its cost grows
    // with the square of the length: it checks the shorter inputs only.
    if (input.size() <= 1024 && kept != test::ignoring_through_errors(input, g)) std::abort();
    std::u32string points = decode_utf8_lossy(input);
    std::string again;
    for (char32_t c : points) append_utf8(again, c);
    if (!error && g == Generation::Py3 && again != input) std::abort();
    (void)ascii_encode_error(input, g);
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
