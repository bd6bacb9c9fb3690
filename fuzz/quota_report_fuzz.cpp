// The quota report (XML from the report command) read into its records.
#include "fuzz_support.h"
#include "sources/quota_report.h"

using namespace zorva;

namespace {
void setup() {}

void one(std::string_view input) {
    fuzz::take_generation(input);
    // Never throws for the report's content: a bad report is printed and ends the reading.
    for (const QuotaRecord& r : check_quota(input, 80.0))
        if (r.quota_type != "diskspace" && r.quota_type != "files") std::abort();
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
