#include "parsers/network_log_reader.h"

#include <cstdint>
#include <limits>

#include "parsers/message_line.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/local_time.h"
#include "text/py_int.h"
#include "text/py_str.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
const Field kLine("MESSAGE");
const Field kNetworkType("network.type");
const Field kNetworkInterface("network.interface");
const Field kNetworkIpaddressOld("network.ipaddress_old");
const Field kNetworkUnixtime("network.unixtime");
const Field kNetworkTime("network.time");
}  // namespace

namespace {

constexpr const char* kLabel = "ModZorvaNetworkParser.parse()";

// The dots between the seconds and their fraction and between the parts of an address are
// left as any character: lines of this form are what the catalogues were written against.
// Read as "\[(\d+).\d+\]", a long run of digits after "[" makes the engine try every split of
// it, each scanning the rest of the run: a cost that grows with the square of the run, which a
// crafted line of a few ten thousand digits turns into seconds. Only two splits can ever be
// followed by "]": the whole run (any character next), or all but two digits when "]" ends
// the run; every shorter split ends at that same "]" and fails as that one does. The
// look-aheads keep those two, in the same order, so each line matches as before, with the same
// groups, at a cost linear in its length.
#define ZORVA_DHCP_PREFIX \
    R"(.*\[(?P<timestamp>\d+)(?:(?!\d)|(?=\d\d\])).\d+\] dhcp\w+ \((?P<interface>\w+)\):[ ]+)"

// The netmask, read as "\((\d+.\d+.\d+.\d+)\)", would cost the cube of a run of digits that
// no ")" ends, since each "." may also take a digit and every split of the run is tried. A
// split can only succeed where what is left of the run, after this part and its separator,
// can hold the later parts: the whole run (a non-digit next), or a rest of 1, 3 or 5 digits
// (room for 0, 1 or 2 more digit separators); a longer rest splits as its shortest
// equivalent, which was tried first and failed. The look-aheads keep those splits, in the
// same order, so a line matches as before, with the same groups, at a cost linear in its
// length. The number is the longest rest kept: 5 after the first part, 3 after the second,
// 1 after the third (the last part must take a whole run).
#define ZORVA_REST_UP_TO_1 R"((?:(?!\d)|(?=\d{2}(?!\d))))"
#define ZORVA_REST_UP_TO_3 R"((?:(?!\d)|(?=\d{2}(?!\d))|(?=\d{4}(?!\d))))"
#define ZORVA_REST_UP_TO_5 R"((?:(?!\d)|(?=\d{2}(?!\d))|(?=\d{4}(?!\d))|(?=\d{6}(?!\d))))"

const char* const kPatterns[kNetworkLineKinds] = {
    R"(.*device \((?P<interface>\w+)\): state change: \w+ -> (?P<type>\w+) .*)",
    R"(.*state is now (?P<type>\w+).*)",
    ZORVA_DHCP_PREFIX R"(address (?P<ipaddress>\d+.\d+.\d+.\d+))",
    ZORVA_DHCP_PREFIX R"(plen \w+ \((?P<netmask>\d+)" ZORVA_REST_UP_TO_5 R"(.\d+)" ZORVA_REST_UP_TO_3 R"(.\d+)" ZORVA_REST_UP_TO_1
        R"(.\d+)\))",
    ZORVA_DHCP_PREFIX R"(gateway (?P<gateway>\d+.\d+.\d+.\d+))",
    ZORVA_DHCP_PREFIX R"(nameserver '(?P<nameserver>\S+)')",
};

#undef ZORVA_DHCP_PREFIX
#undef ZORVA_REST_UP_TO_1
#undef ZORVA_REST_UP_TO_3
#undef ZORVA_REST_UP_TO_5

struct DhcpKind {
    const char* type_code;
    const char* group;
    Field pair;
};

const DhcpKind kDhcpKinds[] = {
    {"AUTOMATIC_IP", "ipaddress", Field("network.ipaddress")},
    {"AUTOMATIC_NETMASK", "netmask", Field("network.netmask")},
    {"AUTOMATIC_GATEWAY", "gateway", Field("network.gateway")},
    {"AUTOMATIC_NAMESERVER", "nameserver", Field("network.nameserver")},
};

// The seconds of a DHCP line as the interpreter's int() reads the captured digits (digits of
// any script under 3), as local time.
std::string dhcp_local_time(std::string_view digits) {
    auto seconds = parse_py_int(digits, IntSource::Text);
    // Beyond 64 bits no local date exists either.
    return local_iso_time(seconds.value_or(std::numeric_limits<std::int64_t>::max()));
}

// MESSAGE, or nullopt after printing the pair `times` times (once per kind that reads it).
std::optional<std::string> line_text(const Message& msg, size_t times) {
    try {
        std::string text(msg.read(kLine));
        if (auto bad = utf8_decode_error(text)) throw Error(std::move(*bad));
        return text;
    } catch (const Error& e) {
        for (size_t i = 0; i < times; ++i) print_pair(kLabel, e.value());
        return std::nullopt;
    }
}

}  // namespace

InterfaceAddresses::InterfaceAddresses() { last_.emplace("eth0", ""); }

InterfaceAddresses& InterfaceAddresses::process() {
    // Never destroyed: parsers may still run while the process ends.
    static InterfaceAddresses* memory = new InterfaceAddresses();
    return *memory;
}

std::string InterfaceAddresses::exchange(std::string_view interface, std::string_view address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_.find(interface);
    if (it == last_.end()) {
        last_.emplace(std::string(interface), std::string(address));
        return {};
    }
    std::string before = std::move(it->second);
    it->second.assign(address);
    return before;
}

NetworkLogReader::NetworkLogReader()
    : patterns_{Regex(kPatterns[0]), Regex(kPatterns[1]), Regex(kPatterns[2]),
                Regex(kPatterns[3]), Regex(kPatterns[4]), Regex(kPatterns[5])} {}

Verdict NetworkLogReader::read(Message& msg) const {
    auto text = line_text(msg, kNetworkLineKinds);
    if (!text) return Verdict::Reject;
    Captures groups;
    for (size_t k = 0; k < kNetworkLineKinds; ++k) {
        if (patterns_[k].match(*text, &groups, kLabel)) {
            write_kind(msg, static_cast<NetworkLine>(k), groups);
            return Verdict::Classify;
        }
    }
    return Verdict::Reject;
}

bool NetworkLogReader::read_kind(Message& msg, NetworkLine kind) const {
    std::string text;
    Captures groups;
    if (match_message_line(msg, patterns_[static_cast<size_t>(kind)], text, groups, kLabel) != LineMatch::Matched)
        return false;
    return write_kind(msg, kind, groups);
}

bool NetworkLogReader::write_kind(Message& msg, NetworkLine kind, const Captures& groups) const {
    switch (kind) {
    case NetworkLine::StateChange:
        msg.write(kNetworkType, "CONNECTION_" + py_upper(groups["type"]));
        msg.write(kNetworkInterface, groups["interface"]);
        break;
    case NetworkLine::ManagerState:
        msg.write(kNetworkType, py_upper(groups["type"]));
        break;
    default: {
        const DhcpKind& d = kDhcpKinds[static_cast<size_t>(kind) - static_cast<size_t>(NetworkLine::DhcpAddress)];
        std::string_view interface = groups["interface"];
        msg.write(kNetworkType, d.type_code);
        msg.write(kNetworkInterface, interface);
        msg.write(d.pair, groups[d.group]);
        if (kind == NetworkLine::DhcpAddress)
            msg.write(kNetworkIpaddressOld, InterfaceAddresses::process().exchange(interface, groups["ipaddress"]));
        std::string_view seconds = groups["timestamp"];
        msg.write(kNetworkUnixtime, seconds);
        msg.write(kNetworkTime, dhcp_local_time(seconds));
        return true;
    }
    }
    write_receive_time(msg, kNetworkUnixtime, kNetworkTime);
    return true;
}

}  // namespace zorva
