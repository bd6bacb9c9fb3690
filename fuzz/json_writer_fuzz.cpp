// The JSON writer against the reader: whatever a settings file holds, written in either form
// (ASCII or not), reads back as the same value and writes again as the same text.
#include "fuzz_support.h"
#include "text/json.h"
#include "text/json_writer.h"

using namespace zorva;

namespace {
void setup() {}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    Json value;
    try {
        value = parse_json_document(input, g);
    } catch (const Error&) {
        return;
    }
    for (bool ascii : {true, false}) {
        JsonStyle style;
        style.ensure_ascii = ascii;
        std::string written = dump_json(value, style);
        if (ascii)
            for (char c : written)
                if (static_cast<unsigned char>(c) >= 0x80) std::abort();
        Json again;
        try {
            again = parse_json_document(written, g);
        } catch (const Error&) {
            std::fprintf(stderr, "written text does not read back: %s\n", written.substr(0, 200).c_str());
            std::abort();
        }
        if (again != value || dump_json(again, style) != written) {
            std::fprintf(stderr, "round trip differs: %s\n", written.substr(0, 200).c_str());
            std::abort();
        }
    }
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
