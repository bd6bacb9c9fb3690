// The quota report of "repquota -O xml -aug": the quotas whose usage has reached a
// percentage of their hard or soft limit, and the polling of that report.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/exit_signal.h"
#include "sources/resource_monitor.h"

namespace zorva {

// One reached quota. Two records are the same quota when all four texts are equal.
struct QuotaRecord {
    std::string quota_type;    // "diskspace" or "files"
    std::string quota_device;  // the report's dev
    std::string quota_user;    // the quota's name in a report of type "user", else ""
    std::string quota_group;   // the quota's name in a report of type "group", else ""
    bool operator==(const QuotaRecord&) const = default;
};

// The record of one limits element when used / hard * 100, or else used / soft * 100,
// reaches limit_percent (a limit of 0 is not tested); nullopt otherwise. All three texts
// are converted first, as float() does; one that does not convert throws Error(ValueError).
std::optional<QuotaRecord> check_limits(std::string_view quota_type, std::string_view device,
                                        std::string_view name_type, std::string_view name, std::string_view used,
                                        std::string_view soft, std::string_view hard, double limit_percent);

// The same from figures already converted.
std::optional<QuotaRecord> check_limit_figures(std::string_view quota_type, std::string_view device,
                                               std::string_view name_type, std::string_view name, double used,
                                               double soft, double hard, double limit_percent);

inline constexpr const char* kCheckQuotaLabel = "ModZorvaQuotaSource.__check_quota()";

// Walks every Report (at any depth, the document element included), every Quota below it
// and the first blockLimits and FileLimits child of each. Names outside any namespace only;
// no DTD, entity or network access: a report with a document type declaration is refused
// as a whole. A report that does not parse or is refused, or a limit that does not convert,
// is printed with kCheckQuotaLabel and ends the reading: the records gathered before it are
// answered. Never throws for the report's content.
std::vector<QuotaRecord> check_quota(std::string_view report, double limit_percent);

// The alert pairs of a record: quota_type, path, user, group.
AlertPairs quota_alert_pairs(const QuotaRecord& record);

// The polling state of one run.
struct QuotaPollState {
    bool threshold_reached = false;
    std::string trigger_process;  // empty: no trigger armed
    std::vector<QuotaRecord> last_quotas;
};

// Posts the records of one poll that have to be told: all of them when the reached flag is
// down, else those not in the previous poll; every one once more when the trigger process
// is first found running. An error leaves the state as far as the poll had moved it, with
// the previous list kept.
void quota_poll(const std::vector<QuotaRecord>& quotas, QuotaPollState& state, AlertHost& host);

inline constexpr const char* kQuotaRunLabel = "ModZorvaQuotaSource.run()";

// The output of "repquota -O xml -aug" (found on PATH, no shell). Throws Error when it cannot
// be started, ends with a status other than 0, or outlives the timeout (it is then killed
// and reaped). nullopt when the exit request came first (it is killed and reaped too).
std::optional<std::string> read_quota_report(ExitSignal& exit,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

using QuotaReportSource = std::function<std::optional<std::string>(ExitSignal&)>;
// Polls by run_passes until the exit is requested; the limit percentage is taken anew for
// each poll. A failed poll is printed with kQuotaRunLabel and the polling goes on.
void run_quota_monitor(const std::function<double()>& limit_percent, const PollingPlan& plan, ExitSignal& exit, AlertHost& host,
                       KeptRun<QuotaPollState>& kept,
                       const QuotaReportSource& report = [](ExitSignal& e) { return read_quota_report(e); });

}  // namespace zorva
