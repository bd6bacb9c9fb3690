// Helpers shared by the core tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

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

}  // namespace zorva::test
