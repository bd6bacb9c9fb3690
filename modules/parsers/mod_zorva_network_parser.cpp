// syslog_ng_mod_zorva.parsers.mod_zorva_network_parser: ModZorvaNetworkParser.
#include "parsers/network_log_reader.h"
#include "reader_parser.h"

using namespace zorva::py;
using zorva::NetworkLine;

namespace {

using Reader = zorva::NetworkLogReader;

// The private pattern members, the first holding the reader of all six patterns.
const char* const kPatternMembers[] = {"regex_state_change", "regex_state_is", "regex_ipaddress",
                                       "regex_netmask",      "regex_gateway",  "regex_nameserver"};
// Interned private names of the five pattern members after the first, filled at module load; init
// points each of them at the same reader object.
std::vector<PyObject*> g_member_keys;

Ref init(const Call& call) {
    init_with_members<Reader>(call, g_member_keys);
    return none();
}

// Tries one line kind against the instance's reader, skipping any subclass handler, and answers
// whether read_kind recognised it.
template <NetworkLine Kind>
Ref parse_kind(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    CoreMessage msg(args[0]);
    return boolean(reader_of<Reader>(call[0]).read_kind(msg, Kind));
}

Ref parse_dhcp(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    // An object of a subclass goes through its own four DHCP handlers in this order and stops at
    // the first that answers true.
    if (!own_class<Reader>(call[0]))
        return boolean(first_that_recognises(
            call[0], {"parse_dhcp_ipaddress", "parse_dhcp_netmask", "parse_dhcp_gateway", "parse_dhcp_nameserver"},
            args[0]));
    CoreMessage msg(args[0]);
    const Reader& reader = reader_of<Reader>(call[0]);
    // The class's own objects try the same four kinds directly on the reader, in the same order.
    for (NetworkLine kind : {NetworkLine::DhcpAddress, NetworkLine::DhcpNetmask, NetworkLine::DhcpGateway,
                             NetworkLine::DhcpNameserver})
        if (reader.read_kind(msg, kind)) return boolean(true);
    return boolean(false);
}

// For a subclass the state-change handler runs first, then state-is, then the DHCP handler; base
// parse runs after the first one that answers true.
Ref parse(const Call& call) {
    return stepwise_parse<Reader>(call, {"parse_state_change", "parse_state_is", "parse_dhcp"});
}

}  // namespace

ZORVA_MODULE(mod_zorva_network_parser) {
    // Starts at 1 because kPatternMembers[0] is the reader member that define_reader_parser sets;
    // index 1, for example, gives "_ModZorvaNetworkParser__regex_state_is".
    for (size_t i = 1; i < 6; ++i)
        g_member_keys.push_back(intern((std::string("_ModZorvaNetworkParser__") + kPatternMembers[i]).c_str()));
    // The __init__ and parse given here replace the defaults of define_reader_parser.
    define_reader_parser<Reader>(module, "ModZorvaNetworkParser", kPatternMembers[0],
                                 {{"__init__", init},
                                  {"parse", parse},
                                  {"parse_state_change", parse_kind<NetworkLine::StateChange>},
                                  {"parse_state_is", parse_kind<NetworkLine::ManagerState>},
                                  {"parse_dhcp", parse_dhcp},
                                  {"parse_dhcp_ipaddress", parse_kind<NetworkLine::DhcpAddress>},
                                  {"parse_dhcp_netmask", parse_kind<NetworkLine::DhcpNetmask>},
                                  {"parse_dhcp_gateway", parse_kind<NetworkLine::DhcpGateway>},
                                  {"parse_dhcp_nameserver", parse_kind<NetworkLine::DhcpNameserver>}});
}
