/*
 * Classifies print-server access-log lines. The shared message-line matcher applies one pattern,
 * and the operation field chooses the type code. The captured resource, IPP status, group and user
 * are then written together with the receive time.
 */
#include "parsers/print_log_reader.h"

#include "parsers/message_line.h"

namespace zorva {

namespace {
const Field kPrintingType("printing.type");
const Field kPrintingProductName("printing.product_name");
const Field kPrintingSuccess("printing.success");
const Field kPrintingUnixtime("printing.unixtime");
const Field kPrintingTime("printing.time");
const Field kPrintingGroup("printing.group");
const Field kPrintingUser("printing.user");
}  // namespace

namespace {
// The zone offset of the bracketed time may be negative: hosts west of UTC log "-0500".
constexpr const char* kAccessLogPattern =
    R"((?P<host>\S+)\s+(?P<group>\S+)\s+(?P<user>\S+)\s+\[(?P<time>(\d\d\/\S+\/\d+:\d\d:\d\d:\d\d [+-]\d+))\]\s+\"(?P<method>(\S+))\s+(?P<resource>(\S+))\s+(?P<version>(\S+))\"\s+(?P<status>(\d+))\s+(?P<size>(\d+))\s+(?P<ippoperation>(\S+))\s+(?P<ippstatus>(\D+)))";

// The access log writes "-" for an absent group or user, and that becomes an empty value.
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
    // This is a substring search, so a field that holds both names is taken as Create-Job.
    if (operation.find("Create-Job") != std::string_view::npos)
        code = "JOB_CREATED";
    else if (operation.find("Send-Document") != std::string_view::npos)
        code = "SEND_DOCUMENT";
    else
        return Verdict::Reject;
    // Only the two known operations get here, so a rejected line has no pairs.
    msg.write(kPrintingType, code);
    msg.write(kPrintingProductName, fields["resource"]);
    msg.write(kPrintingSuccess, fields["ippstatus"]);
    write_receive_time(msg, kPrintingUnixtime, kPrintingTime);
    msg.write(kPrintingGroup, unless_dash(fields["group"]));
    msg.write(kPrintingUser, unless_dash(fields["user"]));
    return Verdict::Classify;
}

}  // namespace zorva
