// The files of a syslog-ng configuration as syslog-ng 3.38 finds them: `@include` of a file, a
// folder or a pattern, relative names looked up in its include-path, and each file read
// without blocking and within a bound, for the configuration check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "text/syslog_ng_config.h"

namespace zorva {

class SyslogNgFiles : public ConfigFiles {
public:
    // A configuration file is a few kilobytes; this bounds what a file at a fixed place costs.
    static constexpr std::size_t kMaxFileBytes = 4 << 20;

    std::optional<std::vector<std::string>> include(const std::string& name, const std::string& include_path,
                                                    std::string& error) override;
    // A link is followed, as syslog-ng follows it, to a regular file; anything else (a FIFO, a
    // device, a folder) is refused without being opened, and so is a file over kMaxFileBytes.
    std::optional<std::string> read(const std::string& path, std::string& error) override;
    std::optional<std::string> environment(const std::string& name) override;
};

}  // namespace zorva
