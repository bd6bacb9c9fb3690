// Epoch instants as local ISO 8601 times of the host's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva {

// An epoch instant to the microsecond; microseconds is always 0..999999.
struct EpochInstant {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};

// Decimal epoch text as the interpreter's float() reads it ("1700000000", "1700000000.123",
// blanks around, an exponent), rounded half-even to the microsecond as fromtimestamp() does.
// nullopt for anything else, infinities and NaN included.
std::optional<EpochInstant> parse_epoch(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM": local time with the zone's offset at that instant,
// the fraction only when it is non-zero. Thread-safe (localtime_r; call tzset() after
// changing TZ). Throws Error(ValueError) when the instant has no local date in years 1..9999.
std::string local_iso_time(EpochInstant instant);
inline std::string local_iso_time(std::int64_t seconds) { return local_iso_time(EpochInstant{seconds, 0}); }
// The same for a whole second without a copy: a view into this thread's own text, valid until
// the thread's next call of either function.
std::string_view local_iso_second(std::int64_t seconds);

// The local time of an epoch second rendered with the directives of strftime(3).
// Thread-safe; throws Error(ValueError) like local_iso_time.
std::string local_strftime(std::int64_t seconds, const std::string& format);

}  // namespace zorva
