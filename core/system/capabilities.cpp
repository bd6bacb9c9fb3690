/*
 * Raises, for a scope, capabilities the process holds as permitted but not effective. The
 * constructor collects the wanted ones lacking only the effective flag and sets them in one
 * cap_set_proc. It keeps that list only when the set succeeded, and the destructor clears exactly
 * those again.
 */
#include "system/capabilities.h"

#include <sys/capability.h>

namespace zorva {

namespace {

// Every value other than Chown maps to CAP_FOWNER.
cap_value_t native(Capability c) { return c == Capability::Chown ? CAP_CHOWN : CAP_FOWNER; }

// Reads the current state, changes only the effective flag of the listed values and writes it
// back; false when any step fails.
bool set_effective(const std::vector<int>& caps, cap_flag_value_t value) {
    cap_t state = cap_get_proc();
    if (!state) return false;
    std::vector<cap_value_t> list(caps.begin(), caps.end());
    bool ok = cap_set_flag(state, CAP_EFFECTIVE, static_cast<int>(list.size()), list.data(), value) == 0 &&
              cap_set_proc(state) == 0;
    cap_free(state);
    return ok;
}

}  // namespace

RaisedCapabilities::RaisedCapabilities(std::initializer_list<Capability> wanted) {
    cap_t state = cap_get_proc();
    if (!state) return;
    std::vector<int> missing;
    for (Capability c : wanted) {
        cap_flag_value_t permitted = CAP_CLEAR, effective = CAP_CLEAR;
        cap_get_flag(state, native(c), CAP_PERMITTED, &permitted);
        cap_get_flag(state, native(c), CAP_EFFECTIVE, &effective);
        // One already effective is left out, so the destructor never clears what the caller had
        // before.
        if (permitted == CAP_SET && effective == CAP_CLEAR) missing.push_back(native(c));
    }
    cap_free(state);
    if (!missing.empty() && set_effective(missing, CAP_SET)) raised_ = std::move(missing);
}

RaisedCapabilities::~RaisedCapabilities() {
    if (!raised_.empty()) set_effective(raised_, CAP_CLEAR);
}

}  // namespace zorva
