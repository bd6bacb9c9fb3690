#include "system/process_check.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "system/blocking.h"
#include "support/error.h"

namespace zorva {

namespace {

// Whole content of a small /proc file; false when it cannot be read.
bool read_small(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The kernel keeps at most this many bytes of a command name.
constexpr size_t kCommLength = 15;

}  // namespace

std::optional<std::string> process_name(const std::string& proc_dir) {
    std::string comm;
    if (!read_small(proc_dir + "/comm", comm)) return std::nullopt;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.size() < kCommLength) return comm;
    std::string cmdline;
    if (!read_small(proc_dir + "/cmdline", cmdline)) return comm;
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    return base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0 ? base : comm;
}

bool check_process_by_name(std::string_view name, const std::string& proc_root, Generation g) {
    if (g == Generation::Py2)
        for (unsigned char c : name)
            if (c >= 0x80) return false;
    BlockingSection unlocked;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(proc_root.c_str()), closedir);
    if (!dir) throw Error(PyError::os(errno, "OSError", proc_root));
    while (dirent* entry = readdir(dir.get())) {
        const char* d = entry->d_name;
        bool pid = *d != '\0';
        for (const char* p = d; *p; ++p) pid = pid && *p >= '0' && *p <= '9';
        if (!pid) continue;
        // A process that has ended reads as no name and is passed over.
        if (process_name(proc_root + "/" + d) == name) return true;
    }
    return false;
}

}  // namespace zorva
