#include "parsers/container_audit_reader.h"

#include <string>

#include "support/error.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {
constexpr const char* kRecordPattern =
    R"(dockerd.audit\|(?P<uid>[^|]*)\|(?P<user>[^|]*)\|(?P<machine_id>[^|]*)\|(?P<type>[^|]*)\|(?P<result>[^|]*)\|id=(?P<id>[^|]*)(?:\|(?P<payload>.+))?)";
}  // namespace

ContainerAuditReader::ContainerAuditReader() : pattern_(kRecordPattern) {}

Verdict ContainerAuditReader::read(Message& msg) const {
    std::string text = msg.get("MESSAGE");
    if (auto bad = utf8_decode_error(text)) throw Error(std::move(*bad));
    Captures fields;
    if (!pattern_.match(text, &fields)) return Verdict::Reject;
    msg.set("docker.uid", fields["uid"]);
    msg.set("docker.user", fields["user"]);
    msg.set("docker.machineid", fields["machine_id"]);
    msg.set("docker.type", fields["type"]);
    msg.set("docker.result", fields["result"]);
    msg.set("docker.id", fields["id"]);
    if (auto payload = fields.group("payload"); payload && !payload->empty()) msg.set("docker.payload", *payload);
    msg.set("docker.unixtime", msg.get("UNIXTIME"));
    msg.set("docker.time", msg.get("ISODATE"));
    return Verdict::Classify;
}

}  // namespace zorva
