/*
 * Decides whether two JSON scalars are one dictionary key: numbers and booleans by value across
 * types, so true matches 1 and 2 matches 2.0; anything else only with equal type and value.
 */
#include "text/keyed_map.h"

namespace zorva {

bool same_key(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
    if (numeric(a) && numeric(b)) {
        auto as_double = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
        if (a.is_number_integer() && b.is_number_integer()) {
            // Mixed signedness compares the printed digits.
            if (a.is_number_unsigned() != b.is_number_unsigned())
                return a.dump() == b.dump();
            return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                          : a.get<std::int64_t>() == b.get<std::int64_t>();
        }
        return as_double(a) == as_double(b);
    }
    if (a.type() != b.type()) return false;
    return a == b;
}

}  // namespace zorva
