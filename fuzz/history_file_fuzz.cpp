// The login history files reader: the content of a "prevlogin-<user>" file, which its user
// may write as he likes, merged and checked as the start does. On inputs up to 4 KB two
// oracles besides, each costing more parses than the load itself: the reader builds its
// values itself (a large object through an index), and must make of the text what the JSON
// library's own parser makes of it; and every user entry that comes through, written as
// the daemon writes it, must load back the same.
#include <cstdlib>

#include "destinations/prevlogin/history_files.h"
#include "fuzz_support.h"
#include "text/json_writer.h"

using namespace zorva;

namespace {
constexpr std::size_t kOracleSize = 4096;

void setup() {}

void one(std::string_view input) {
    Generation g = fuzz::take_generation(input);
    Json history = Json::object();
    // The file's name gives the key: "prevlogin-alice" brings in its member "alice" only.
    prevlogin::merge_history_content("prevlogin-alice", "alice", input, history);
    prevlogin::check_history(history);
    if (input.size() > kOracleSize) return;

    try {
        if (parse_json_document(input, g) != Json::parse(input)) std::abort();
    } catch (const Error&) {
    }
    for (const auto& [user, entry] : history.items()) {
        Json written = Json::object();
        written[user] = entry;
        std::string text;
        try {
            text = dump_json(written);
        } catch (const Error&) {
            continue;  // texts that are not UTF-8 (2.7 reads bytes): the writer reports them
        }
        Json again = Json::object();
        if (!prevlogin::merge_history_content("prevlogin-" + user, user, text, again)) std::abort();
        Json rewritten = Json::object();
        rewritten[user] = again[user];
        if (dump_json(rewritten) != text) std::abort();
    }
}
}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
