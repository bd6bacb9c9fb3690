// syslog_ng_mod_zorva.parsers.mod_zorva_network_parser: ModZorvaNetworkParser.
#include "parsers/network_log_reader.h"
#include "reader_parser.h"

using namespace zorva::py;
using zorva::NetworkLine;

namespace {

using Reader = zorva::NetworkLogReader;

// The private pattern members; each refers to the one reader that holds the six patterns.
const char* const kPatternMembers[] = {"regex_state_change", "regex_state_is", "regex_ipaddress",
                                       "regex_netmask",      "regex_gateway",  "regex_nameserver"};
PyObject* g_member_keys[6];
PyObject* g_class;

// An object of a subclass reaches every handler through the object, so that one the subclass
// replaces is the one used; the class's own objects go straight to the reader.
bool own_class(PyObject* self) { return reinterpret_cast<PyObject*>(Py_TYPE(self)) == g_class; }

bool first_that_recognises(PyObject* self, std::initializer_list<const char*> handlers, PyObject* msg) {
    for (const char* handler : handlers)
        if (truth(call_method(self, handler, {msg}).get())) return true;
    return false;
}

Ref init(const Call& call) {
    reader_parser_init<Reader>(call);
    Ref reader = Ref::check(PyObject_GetAttr(call[0], g_member_keys[0]));
    for (size_t i = 1; i < 6; ++i) check_status(PyObject_SetAttr(call[0], g_member_keys[i], reader.get()));
    return none();
}

template <NetworkLine Kind>
Ref parse_kind(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    CoreMessage msg(args[0]);
    return boolean(reader_of<Reader>(call[0]).read_kind(msg, Kind));
}

Ref parse_dhcp(const Call& call) {
    auto args = bind_arguments(call, {"msg"}, 1);
    if (!own_class(call[0]))
        return boolean(first_that_recognises(
            call[0], {"parse_dhcp_ipaddress", "parse_dhcp_netmask", "parse_dhcp_gateway", "parse_dhcp_nameserver"},
            args[0]));
    CoreMessage msg(args[0]);
    const Reader& reader = reader_of<Reader>(call[0]);
    for (NetworkLine kind : {NetworkLine::DhcpAddress, NetworkLine::DhcpNetmask, NetworkLine::DhcpGateway,
                             NetworkLine::DhcpNameserver})
        if (reader.read_kind(msg, kind)) return boolean(true);
    return boolean(false);
}

Ref parse(const Call& call) {
    call.expect(2);
    if (own_class(call[0])) return reader_parser_parse<Reader>(call);
    if (!first_that_recognises(call[0], {"parse_state_change", "parse_state_is", "parse_dhcp"}, call[1]))
        return boolean(false);
    return base_parse<Reader>(call);
}

}  // namespace

ZORVA_MODULE(mod_zorva_network_parser) {
    for (size_t i = 0; i < 6; ++i)
        g_member_keys[i] = intern((std::string("_ModZorvaNetworkParser__") + kPatternMembers[i]).c_str());
    Ref cls = define_reader_parser<Reader>(module, "ModZorvaNetworkParser", kPatternMembers[0],
                                           {{"__init__", init},
                                            {"parse", parse},
                                            {"parse_state_change", parse_kind<NetworkLine::StateChange>},
                                            {"parse_state_is", parse_kind<NetworkLine::ManagerState>},
                                            {"parse_dhcp", parse_dhcp},
                                            {"parse_dhcp_ipaddress", parse_kind<NetworkLine::DhcpAddress>},
                                            {"parse_dhcp_netmask", parse_kind<NetworkLine::DhcpNetmask>},
                                            {"parse_dhcp_gateway", parse_kind<NetworkLine::DhcpGateway>},
                                            {"parse_dhcp_nameserver", parse_kind<NetworkLine::DhcpNameserver>}});
    g_class = cls.release();
}
