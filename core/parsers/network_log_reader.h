// Reader of the network manager's log lines: a device's connection state change, the
// manager's overall state, and the details of a DHCP lease (address, netmask, gateway, name
// server). A DHCP address line also reports the interface's previous address, remembered
// for the whole process.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "parsers/line_verdict.h"
#include "support/message.h"
#include "text/py_regex.h"

namespace zorva {

// The last DHCP address of each interface, shared by every reader of the process and never
// shrunk. One lock guards each exchange, so threads that parse at the same time each get the
// address stored before theirs.
class InterfaceAddresses {
public:
    static InterfaceAddresses& process();

    // Stores address as the interface's address; answers the one stored before (empty for an
    // interface not seen yet).
    std::string exchange(std::string_view interface, std::string_view address);

private:
    InterfaceAddresses();
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> last_;
};

// The line kinds, in the order the reader tries them.
enum class NetworkLine { StateChange, ManagerState, DhcpAddress, DhcpNetmask, DhcpGateway, DhcpNameserver };
constexpr size_t kNetworkLineKinds = 6;

class NetworkLogReader {
public:
    // Compiles the six patterns (throws RegexError).
    NetworkLogReader();

    // Tries the kinds in order; the first that recognises the line writes its pairs:
    // Classify. None: Reject. MESSAGE that cannot be read or decoded: the pair
    // "ModZorvaNetworkParser.parse()" and the error is printed once per kind, Reject, nothing
    // written.
    Verdict read(Message& msg) const;

    // One kind alone: true when the line is of that kind and its pairs are written. An
    // unreadable MESSAGE prints the pair once: false.
    bool read_kind(Message& msg, NetworkLine kind) const;
    // The compiled pattern of a kind.
    const Regex& pattern(NetworkLine kind) const { return patterns_[static_cast<size_t>(kind)]; }

    // Once a pattern has matched nothing is caught: write failures, and a DHCP time that has
    // no local date (Error ValueError), leave read and read_kind with the pairs written so far.

private:
    bool write_kind(Message& msg, NetworkLine kind, const Captures& groups) const;

    std::array<Regex, kNetworkLineKinds> patterns_;
};

}  // namespace zorva
