#include "parsers/print_log_reader.h"

#include "parsers/message_line.h"

namespace zorva {

namespace {
// The zone offset of the bracketed time may be negative: hosts west of UTC log "-0500".
constexpr const char* kAccessLogPattern =
    R"((?P<host>\S+)\s+(?P<group>\S+)\s+(?P<user>\S+)\s+\[(?P<time>(\d\d\/\S+\/\d+:\d\d:\d\d:\d\d [+-]\d+))\]\s+\"(?P<method>(\S+))\s+(?P<resource>(\S+))\s+(?P<version>(\S+))\"\s+(?P<status>(\d+))\s+(?P<size>(\d+))\s+(?P<ippoperation>(\S+))\s+(?P<ippstatus>(\D+)))";

std::string_view unless_dash(std::string_view field) { return field == "-" ? std::string_view{} : field; }
}  // namespace

PrintLogReader::PrintLogReader() : pattern_(kAccessLogPattern) {}

Verdict PrintLogReader::read(Message& msg) const {
    std::string text;
    Captures fields;
    if (match_message_line(msg, pattern_, text, fields, "ModZorvaPrintingParser.parse()") != LineMatch::Matched)
        return Verdict::Classify;
    std::string_view operation = fields["ippoperation"];
    const char* code;
    if (operation.find("Create-Job") != std::string_view::npos)
        code = "JOB_CREATED";
    else if (operation.find("Send-Document") != std::string_view::npos)
        code = "SEND_DOCUMENT";
    else
        return Verdict::Reject;
    msg.set("printing.type", code);
    msg.set("printing.product_name", fields["resource"]);
    msg.set("printing.success", fields["ippstatus"]);
    msg.set("printing.unixtime", msg.get("UNIXTIME"));
    msg.set("printing.time", msg.get("ISODATE"));
    msg.set("printing.group", unless_dash(fields["group"]));
    msg.set("printing.user", unless_dash(fields["user"]));
    return Verdict::Classify;
}

}  // namespace zorva
