// Helpers shared by the core tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <string>
#include <string_view>

#include "text/utf8_decode.h"

namespace zorva::test {

// Local times depend on the zone: a test that needs one names it for its scope.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// bytes.decode('utf-8', 'ignore') spelled through the decoder's error, one ill-formed sequence
// at a time: quadratic, the oracle for the one-pass form on short inputs.
inline std::string ignoring_through_errors(std::string_view bytes, Generation g) {
    std::string out;
    while (auto error = utf8_decode_error(bytes, g)) {
        auto start = static_cast<std::size_t>(error->args[2].number);
        auto end = static_cast<std::size_t>(error->args[3].number);
        out.append(bytes.substr(0, start));
        bytes.remove_prefix(std::max(end, start + 1));
    }
    out.append(bytes);
    return out;
}

}  // namespace zorva::test
