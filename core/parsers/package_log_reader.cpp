/*
 * Turns a package-manager log line into dpkg pairs. read splits MESSAGE at its first two spaces
 * into date, time and record, and takes the status and package words from the record. It then
 * rebuilds "date time" for parse_line_time and converts the result with local_epoch_seconds.
 * parse_line_time runs match_fields, a backtracking matcher over each field's alternatives, and
 * then applies range checks worded like strptime's errors. Failures before the time step print a
 * labelled pair and reject; failures in the time step propagate after the package pairs are
 * written.
 */
#include "parsers/package_log_reader.h"

#include <ctime>
#include <string>
#include <vector>

#include "support/diag.h"
#include "support/error.h"
#include "system/local_time.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
const Field kLine("MESSAGE");
const Field kDpkgStatus("dpkg.status");
const Field kDpkgPackage("dpkg.package");
const Field kDpkgUnixtime("dpkg.unixtime");
const Field kDpkgTime("dpkg.time");
}  // namespace

namespace {

// Used only in the mismatch message, quoted as the running interpreter generation would quote it.
constexpr std::string_view kLineTimeFormat = "%Y-%m-%d %H:%M:%S";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Tries alternatives in order; each is a list of (lo, hi) character ranges.
using Ranges = std::vector<std::pair<char, char>>;

// One field of the time: its alternatives in the order tried, and where the matched value goes. A
// failed alternative's value may stay there until a later alternative overwrites it.
struct TimePart {
    std::vector<Ranges> alternatives;
    int* target;
};

// Backtracking over the fields' alternatives in order, as the interpreter's regular
// expression does; the first full path wins even when text remains after it.
bool match_fields(std::string_view text, size_t pos, std::vector<TimePart>& fields, size_t index,
                  const std::vector<char>& separators, bool separator_done, size_t* end) {
    if (index == fields.size()) {
        *end = pos;
        return true;
    }
    // The separator before field index is consumed once; separator_done tells the recursive call
    // at the same index that the blank run was already taken.
    if (index > 0 && !separator_done) {
        char sep = separators[index - 1];
        if (sep == ' ') {
            // A blank in the format stands for a run of white space (greedy, then shorter).
            size_t p = pos;
            while (p < text.size() && blank(text[p])) ++p;
            // The loop stops above pos, so at least one blank is required; with none, this path
            // fails.
            for (size_t q = p; q > pos; --q)
                if (match_fields(text, q, fields, index, separators, true, end)) return true;
            return false;
        }
        if (pos >= text.size() || text[pos] != sep) return false;
        ++pos;
    }
    TimePart& field = fields[index];
    for (const Ranges& alt : field.alternatives) {
        // Each range matches one character, so an alternative's length is its number of ranges.
        if (pos + alt.size() > text.size()) continue;
        bool ok = true;
        for (size_t k = 0; k < alt.size() && ok; ++k)
            ok = text[pos + k] >= alt[k].first && text[pos + k] <= alt[k].second;
        if (!ok) continue;
        int value = 0;
        // Only digits add to the value, so the day alternative " 7" gives 7.
        for (size_t k = 0; k < alt.size(); ++k)
            if (digit(text[pos + k])) value = value * 10 + (text[pos + k] - '0');
        *field.target = value;
        if (match_fields(text, pos + alt.size(), fields, index + 1, separators, false, end)) return true;
    }
    return false;
}

[[noreturn]] void value_error(const std::string& text) { throw Error(PyError{"ValueError", {PyArg::native(text)}, {}}); }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

LineTime parse_line_time(std::string_view text) {
    LineTime t{};
    const std::pair<char, char> D{'0', '9'};
    auto R = [](char lo, char hi) { return std::pair<char, char>{lo, hi}; };
    auto C = [](char c) { return std::pair<char, char>{c, c}; };
    std::vector<TimePart> fields{
        {{{D, D, D, D}}, &t.year},
        {{{C('1'), R('0', '2')}, {C('0'), R('1', '9')}, {R('1', '9')}}, &t.month},
        {{{C('3'), R('0', '1')}, {R('1', '2'), D}, {C('0'), R('1', '9')}, {R('1', '9')}, {C(' '), R('1', '9')}},
         &t.day},
        {{{C('2'), R('0', '3')}, {R('0', '1'), D}, {D}}, &t.hour},
        {{{R('0', '5'), D}, {D}}, &t.minute},
        {{{C('6'), R('0', '1')}, {R('0', '5'), D}, {D}}, &t.second},
    };
    const std::vector<char> separators{'-', '-', ' ', ':', ':'};
    size_t end = 0;
    if (!match_fields(text, 0, fields, 0, separators, false, &end))
        value_error("time data " + repr_text(text) + " does not match format " +
                    (generation() == Generation::Py3 ? repr_text(kLineTimeFormat) : repr_bytes(kLineTimeFormat)));
    // For example, in "2023-01-05 10:20:305" the seconds take "30" through "[0-5]\d" and the path
    // succeeds, leaving "5" unconverted.
    if (end != text.size()) value_error("unconverted data remains: " + std::string(text.substr(end)));
    // The alternatives already limit month to 1..12 and day to 1..31, so days is always indexed in
    // range and only year 0 and the month's length are left to check.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 1) value_error("year " + std::to_string(t.year) + " is out of range");
    // February gains a day in leap years: 1900 keeps 28, while 2000 has 29.
    if (t.day > days[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0))
        value_error("day is out of range for month");
    // The "6[01]" alternative lets 60 and 61 through the matcher; they are rejected here.
    if (t.second > 59) value_error("second must be in 0..59");
    return t;
}

std::int64_t local_epoch_seconds(const LineTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 lets mktime decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    tm.tm_wday = -1;  // stays -1 only when mktime failed, since -1 is also a valid answer
    std::time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1) && tm.tm_wday == -1)
        throw Error(PyError{"OverflowError", {PyArg::native("mktime argument out of range")}, {}});
    return static_cast<std::int64_t>(seconds);
}

Verdict PackageLogReader::read(Message& msg) const {
    static constexpr std::string_view label = "ModZorvaDpkgParser.parse()";
    std::string text;
    std::string_view columns[3];
    size_t column_count = 0;
    try {
        // columns are views into text, which must stay alive until line_time is built.
        text = msg.read(kLine, As::Bytes);
        if (auto bad = utf8_decode_error(text)) throw Error(std::move(*bad));
        std::string_view rest = text;
        // At most two splits are made, and the third column keeps any further spaces: "d t a b c"
        // gives "d", "t" and "a b c".
        while (column_count < 2) {
            size_t space = rest.find(' ');
            if (space == std::string_view::npos) break;
            columns[column_count++] = rest.substr(0, space);
            rest.remove_prefix(space + 1);
        }
        columns[column_count++] = rest;
    } catch (const Error& e) {
        // Only ordinary errors become a printed pair; any other error leaves read.
        if (!e.ordinary()) throw;
        print_pair(label, e.value());
        return Verdict::Reject;
    }

    try {
        if (column_count < 3) throw Error(PyError{"IndexError", {PyArg::native("list index out of range")}, {}});
        std::vector<std::string_view> words;
        std::string_view record = columns[2];
        // Single spaces separate the words, so two spaces in a row give an empty word. words is
        // never empty, because the remainder is always pushed.
        for (size_t space; (space = record.find(' ')) != std::string_view::npos; record.remove_prefix(space + 1))
            words.push_back(record.substr(0, space));
        words.push_back(record);
        // "status installed libc6:amd64 2.36" gives status "installed" and package "libc6";
        // "install bash:amd64 ..." gives "install" and "bash".
        size_t first = words[0] == "status" ? 1 : 0;
        auto word = [&](size_t i) {
            if (i >= words.size()) throw Error(PyError{"IndexError", {PyArg::native("list index out of range")}, {}});
            return words[i];
        };
        msg.write(kDpkgStatus, word(first));
        std::string_view package = word(first + 1);
        msg.write(kDpkgPackage, package.substr(0, package.find(':')));
    } catch (const Error& e) {
        if (!e.ordinary()) throw;
        print_pair(label, e.value());
        return Verdict::Reject;
    }

    // The date and time columns are joined with one space, the single blank that the format's
    // separator needs.
    std::string line_time(columns[0]);
    line_time += ' ';
    line_time += columns[1];
    // Both interpreters take the instant from the line itself: UNIXTIME is the time syslog-ng
    // read the file, not the time of the package action.
    std::int64_t seconds = local_epoch_seconds(parse_line_time(line_time));
    msg.write(kDpkgUnixtime, std::to_string(seconds));
    msg.write(kDpkgTime, local_iso_time(seconds));
    return Verdict::Classify;
}

}  // namespace zorva
