// The JSON reader of the settings files, as each generation reads them.
#include "fuzz_support.h"
#include "text/json.h"

using namespace zorva;

namespace {
void setup() {}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    try {
        Json document = parse_json_document(input, g);
        (void)document.dump();
    } catch (const Error&) {
    }
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
