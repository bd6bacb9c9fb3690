/*
 * Picks the state folder (the environment override or the built-in default) and opens it only as a
 * real directory owned by the effective user with no group or other permission bits. Each failure
 * comes back as -1 with a readable reason in fault.
 */
#include "system/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/regular_file.h"

namespace zorva {

std::string state_folder() {
    const char* given = std::getenv("ZORVA_STATE_DIR");
    return given && *given ? std::string(given) : std::string(kStateFolder);
}

int open_private_folder(const std::string& folder, std::string& fault, bool make) {
    fault.clear();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder with make false gives -1 with an empty fault, so the caller can tell
    // absence from an error.
    if (fd < 0 && errno == ENOENT && !make) return -1;
    // If mkdir fails, for example with EEXIST after a racing creation, fd stays negative and
    // mkdir's errno is the one reported.
    if (fd < 0 && errno == ENOENT && mkdir(folder.c_str(), 0700) == 0)
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st{};
        if (lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            fault = folder + " is " + file_kind(st.st_mode) + ", not a folder";
        else
            fault = folder + ": " + std::strerror(err);
        return -1;
    }
    struct stat st{};
    // Mode 0700 passes, while 0750 fails because 0750 & 077 is 050.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fault = folder + " is not a folder of its owner's alone (owner " + std::to_string(st.st_uid) + ", mode " +
                mode + ")";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zorva
