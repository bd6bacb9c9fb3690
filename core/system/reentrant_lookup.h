// One re-entrant account database look-up (getpwuid_r, getgrnam_r, ...), its buffer grown
// until the entry fits. The caller holds any blocking section it wants around it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zorva {

// nullptr when there is no such entry or the look-up fails; *error then holds the call's
// result (0 for "no entry").
template <class Entry, class Call>
const Entry* reentrant_lookup(int size_name, std::vector<char>& buf, Entry& entry, Call call, int* error = nullptr) {
    long size = sysconf(size_name);
    buf.resize(size > 0 ? static_cast<size_t>(size) : 16384);
    Entry* found = nullptr;
    int rc;
    while ((rc = call(&entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    if (error) *error = rc;
    return rc ? nullptr : found;
}

}  // namespace zorva
