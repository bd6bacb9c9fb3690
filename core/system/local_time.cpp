#include "system/local_time.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/error.h"

namespace zorva {

std::optional<EpochInstant> parse_epoch(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // strtod also reads hex and "inf"/"nan", which the interpreter's float() would not give here.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
            return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    double whole;
    double fraction = std::modf(value, &whole);
    // Default rounding mode is to nearest, ties to even.
    double micros = std::nearbyint(fraction * 1e6);
    if (micros >= 1e6) {
        whole += 1;
        micros -= 1e6;
    } else if (micros < 0) {
        whole -= 1;
        micros += 1e6;
    }
    if (whole < -9.2e18 || whole > 9.2e18) return std::nullopt;
    return EpochInstant{static_cast<std::int64_t>(whole), static_cast<std::int32_t>(micros)};
}

namespace {
// A whole second this thread formatted, with the zone it was formatted in. A zone set since
// (tzset after a change of TZ) shows in the globals that tzset fills, and misses the cache.
// One cache line each.
struct alignas(64) FormattedSecond {
    std::int64_t seconds = 0;
    long zone_offset = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    int daylight_rule = 0;
    std::uint8_t length = 0;
    char text[27] = {0};

    bool holds(std::int64_t s) const {
        return length && s == seconds && zone_offset == timezone && zone_names[0] == tzname[0] &&
               zone_names[1] == tzname[1] && daylight_rule == daylight;
    }
};
static_assert(sizeof(FormattedSecond) == 64);

// The seconds formatted last, by the second's low bits: records come in bursts from a few
// neighbouring seconds, which all stay. Two ways a set, the older one replaced, so that two
// seconds a multiple of the set count apart (an hour is one) do not keep evicting each other.
constexpr std::size_t kRecentSets = 16;
struct RecentSeconds {
    FormattedSecond entries[kRecentSets][2];
    std::uint8_t older[kRecentSets] = {};  // the way to replace next
    // The way that holds s, or the one to fill with it.
    FormattedSecond& slot(std::int64_t s) {
        std::size_t set = static_cast<std::uint64_t>(s) % kRecentSets;
        FormattedSecond* ways = entries[set];
        for (std::uint8_t w = 0; w < 2; ++w)
            if (ways[w].length && ways[w].seconds == s) {
                older[set] = static_cast<std::uint8_t>(w ^ 1);
                return ways[w];
            }
        std::uint8_t w = older[set];
        older[set] = static_cast<std::uint8_t>(w ^ 1);
        return ways[w];
    }
};

std::tm local_calendar(std::int64_t seconds) {
    std::tm tm{};
    auto t = static_cast<std::time_t>(seconds);
    if (static_cast<std::int64_t>(t) != seconds || !localtime_r(&t, &tm) || tm.tm_year + 1900 < 1 ||
        tm.tm_year + 1900 > 9999)
        throw Error(PyError{"ValueError", {PyArg::native("year is out of range")}, {}});
    return tm;
}

}  // namespace

std::string local_strftime(std::int64_t seconds, const std::string& format) {
    std::tm tm = local_calendar(seconds);
    if (format.empty()) return {};
    // strftime answers 0 both for an empty result and for a buffer too small: grow a few
    // times, then take the result as empty, as the interpreter does.
    for (size_t size = 256 + format.size() * 4; size <= 256 + format.size() * 1024; size *= 4) {
        std::string out(size, '\0');
        size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
        if (n > 0) {
            out.resize(n);
            return out;
        }
    }
    return {};
}

namespace {
// The text of an instant into buf; whole seconds are kept for the thread's next calls.
std::string_view format_iso(EpochInstant instant, char (&buf)[64]) {
    thread_local RecentSeconds recent;
    FormattedSecond& last = recent.slot(instant.seconds);
    if (!instant.microseconds && last.holds(instant.seconds)) return std::string_view(last.text, last.length);
    std::tm tm = local_calendar(instant.seconds);
    // Written digit by digit: this runs for most records, and printf's parsing dominated it.
    char* p = buf;
    auto digits = [&p](long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
        p += width;
    };
    auto put = [&p](char c) { *p++ = c; };
    digits(tm.tm_year + 1900, 4);  // 1..9999, checked by local_calendar
    put('-');
    digits(tm.tm_mon + 1, 2);
    put('-');
    digits(tm.tm_mday, 2);
    put('T');
    digits(tm.tm_hour, 2);
    put(':');
    digits(tm.tm_min, 2);
    put(':');
    digits(tm.tm_sec, 2);
    if (instant.microseconds) {
        put('.');
        digits(instant.microseconds, 6);
    }
    long offset = tm.tm_gmtoff;
    put(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    // Hours of an offset stay far below 100.
    digits(offset / 3600 % 100, 2);
    put(':');
    digits(offset / 60 % 60, 2);
    int n = static_cast<int>(p - buf);
    if (!instant.microseconds && n > 0 && static_cast<std::size_t>(n) < sizeof last.text) {
        last.seconds = instant.seconds;
        last.zone_offset = timezone;
        last.zone_names[0] = tzname[0];
        last.zone_names[1] = tzname[1];
        last.daylight_rule = daylight;
        std::memcpy(last.text, buf, static_cast<std::size_t>(n));
        last.length = static_cast<std::uint8_t>(n);
        return std::string_view(last.text, last.length);
    }
    return std::string_view(buf, static_cast<std::size_t>(n));
}
}  // namespace

std::string local_iso_time(EpochInstant instant) {
    char buf[64];
    return std::string(format_iso(instant, buf));
}

std::string_view local_iso_second(std::int64_t seconds) {
    char buf[64];
    // A whole second always fits the kept text, so the view never points into buf.
    return format_iso(EpochInstant{seconds, 0}, buf);
}

}  // namespace zorva
