// The events log's marker scan, fed the input in pieces whose sizes the input's first byte
// picks, against a plain reading of the whole: split at every line feed and carriage return,
// a line is a marker when it holds the compact start and parses with a marker message_id.
// The answers must agree however the input is cut, and the cost must follow its length.
#include <algorithm>

#include "destinations/events_log_writer.h"
#include "fuzz_support.h"
#include "text/json.h"

using namespace zorva;

namespace {

constexpr std::string_view kPrefix = "zorva-audit";

bool marker_id(const Json& object) {
    if (!object.is_object()) return false;
    auto msg = object.find("MSG");
    if (msg == object.end() || !msg->is_object()) return false;
    auto event = msg->find(std::string(kPrefix));
    if (event == msg->end() || !event->is_object()) return false;
    auto id = event->find("message_id");
    if (id == event->end() || !id->is_string()) return false;
    const std::string& text = id->get_ref<const std::string&>();
    for (std::string_view ending : {"log_removed", "log_renamed", "log_rotated"})
        if (text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

bool whole_reading(std::string_view input) {
    const std::string marker = "\"MSG\":{\"" + std::string(kPrefix) + "\":{";
    bool found = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] != '\n' && input[i] != '\r') continue;
        std::string_view line = input.substr(start, i - start);
        start = i + 1;
        if (line.size() > EventsLogScan::kLongestLine || line.find(marker) == std::string_view::npos) continue;
        try {
            found = marker_id(parse_json_document(line)) || found;
        } catch (const Error&) {
        }
    }
    return found;
}

void setup() {}

void one(std::string_view input) {
    std::size_t piece = 1;
    if (!input.empty()) {
        static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 23, 64, 4096};
        piece = kPieces[static_cast<unsigned char>(input.front()) % 8];
        input.remove_prefix(1);
    }
    EventsLogScan scan{std::string(kPrefix)};
    bool found = false;
    for (std::size_t at = 0; at < input.size(); at += piece)
        found = scan.feed(input.substr(at, piece)) || found;
    bool ends = input.empty() || input.back() == '\n';
    if (found != whole_reading(input) || scan.fed() != input.size() || scan.ends_with_line_feed() != ends) {
        std::fprintf(stderr, "the scan in pieces of %zu disagrees with the whole reading\n", piece);
        std::abort();
    }
}

}  // namespace

ZORVA_FUZZ_TARGET(setup, one)
