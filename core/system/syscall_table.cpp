/*
 * Runs the command and trims blanks around its output. It then drops the first line as a header
 * and reads a number before the first tab and a name up to the next tab. Failures are printed with
 * print_pair and yield an empty table rather than an exception.
 */
#include "system/syscall_table.h"

#include <string_view>

#include "system/command.h"
#include "support/diag.h"
#include "support/error.h"

namespace zorva {

namespace {
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}
}  // namespace

SyscallTable get_syscalls_table(const std::vector<std::string>& command) {
    SyscallTable table;
    CommandResult run = run_command(command);
    if (!run.started) {
        PyError e = PyError::os(run.error, "OSError", command.empty() ? "" : command[0]);
        print_pair("SystemGetter.get_syscalls_table()", e);
        return table;
    }

    std::string_view out = run.output;
    while (!out.empty() && blank(out.front())) out.remove_prefix(1);
    while (!out.empty() && blank(out.back())) out.remove_suffix(1);
    bool header = true;
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (header) {
            header = false;
            continue;
        }
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view name = line.substr(tab + 1);
        // For "59\texecve\textra" the key is "59" and the name is "execve"; a line with only one
        // tab takes the rest of the line as the name.
        name = name.substr(0, name.find('\t'));
        table.insert_or_assign(std::string(line.substr(0, tab)), std::string(name));
    }
    // Also reached when the command ran but printed only a header, or only lines without tabs.
    if (table.empty())
        print_pair("SystemGetter.get_syscalls_table()",
                   PyError{"ValueError",
                           {PyArg::native("no system calls in the output of '" + joined(command) + "'")},
                           {}});
    return table;
}

}  // namespace zorva
