// Reader of the package manager's log lines: "<date> <time> <action> <package>[:<arch>] ..."
// or "<date> <time> status <state> <package>[:<arch>] ...".
#pragma once

#include <cstdint>
#include <string_view>

#include "parsers/line_verdict.h"
#include "support/message.h"

namespace zorva {

// A calendar date and time without a time zone.
struct LineTime {
    int year, month, day, hour, minute, second;
};

// Reads "%Y-%m-%d %H:%M:%S" the way the interpreter's strptime does: four-digit year, one or
// two digits for the other fields (the first fitting alternative), the whole text consumed, a
// real date. Throws Error(ValueError) with the interpreter's text otherwise.
LineTime parse_line_time(std::string_view text);

// Epoch seconds of a line time taken as local time of the host's zone (mktime, DST guessed).
// Throws Error(OverflowError) when it cannot be converted.
std::int64_t local_epoch_seconds(const LineTime& t);

class PackageLogReader {
public:
    // Writes dpkg.status, dpkg.package (cut before its first ':'), dpkg.unixtime (the line
    // time as local epoch seconds) and dpkg.time (that instant as local ISO 8601): Classify.
    // MESSAGE undecodable, fewer than two spaces, or a record lacking a word: the pair
    // "ModZorvaDpkgParser.parse()" and the error is printed, Reject (a dpkg.status written
    // before a missing package word stays). A line time that does not parse or convert
    // throws Error after dpkg.status and dpkg.package were written.
    Verdict read(Message& msg) const;
};

}  // namespace zorva
