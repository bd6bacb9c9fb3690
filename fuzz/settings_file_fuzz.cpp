// One event settings file, as the catalogue reads it from a temporary settings tree.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/event_catalogue.h"
#include "fuzz_support.h"

using namespace zorva;
namespace fs = std::filesystem;

namespace {
fs::path g_root;

void setup() {
    char tmpl[] = "/tmp/zorva-settings-fuzz-XXXXXX";
    g_root = mkdtemp(tmpl);
    fs::create_directories(g_root / "tree" / "audit");
    std::ofstream(g_root / "tree" / "audit" / "audit") << R"({"group-params": {"name_en": "Audit"}})";
    std::ofstream(g_root / "user.conf") << R"({"audit": {"event": {"message-syslog-priority": "info"}}})";
    // The tree goes with the process, however it ends.
    std::atexit([] { fs::remove_all(g_root); });
}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    std::ofstream(g_root / "tree" / "audit" / "event", std::ios::binary | std::ios::trunc)
        .write(input.data(), static_cast<std::streamsize>(input.size()));
    try {
        EventCatalogue catalogue((g_root / "tree").string(), (g_root / "user.conf").string());
        for (auto* type : {"audit", ""}) (void)catalogue.get_event_groups(type);
    } catch (const Error&) {
    }
    (void)g;
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
