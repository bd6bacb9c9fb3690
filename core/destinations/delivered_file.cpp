#include "destinations/delivered_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/diag.h"
#include "support/error.h"
#include "system/fd_io.h"
#include "system/regular_file.h"

namespace zorva {

namespace {

constexpr std::string_view kOpenLabel = "ZorvaSyslogNgDestination.init()";
constexpr std::string_view kAddLabel = "ZorvaSyslogNgDestination.send()";

void report(std::string_view label, const std::string& text) { print_pair(label, PyError::message("ValueError", text)); }

void report_errno(std::string_view label, int err, const std::string& path) {
    print_pair(label, PyError::os(err, "OSError", path));
}

// The first version's check of a key.
std::uint64_t check_of(const RecentKeys::Key& key) {
    // Not the key itself nor a plain sum of its halves: a record of zeros or of copied bytes
    // fails.
    std::uint64_t h = (key.high ^ 0x7a6f727661646c31ull) * 0xbf58476d1ce4e5b9ull;
    h ^= (h >> 31) ^ key.low;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

enum class Kind : std::uint64_t { Key = 0x7a6f727661646c32ull, Floor = 0x7a6f727661666c32ull };

// The check of a record of this version: its kind is in the check alone, so a key's record
// read as a floor's (or the other way) fails.
std::uint64_t check_of(Kind kind, const RecentKeys::Entry& e) {
    std::uint64_t h = static_cast<std::uint64_t>(kind);
    for (std::uint64_t word : {e.key.high, e.key.low, e.stamp.node, e.stamp.time, e.stamp.serial}) {
        h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

void put64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

std::uint64_t get64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

void put_record(char* p, Kind kind, const RecentKeys::Entry& e) {
    put64(p, e.key.high);
    put64(p + 8, e.key.low);
    put64(p + 16, e.stamp.node);
    put64(p + 24, e.stamp.time);
    put64(p + 32, e.stamp.serial);
    put64(p + 40, check_of(kind, e));
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The folder held open, when it is a folder of this process's user alone (root's in the
// daemon); made when missing. -1 after a report.
int open_folder(const std::string& folder, std::string_view name) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mkdir(folder.c_str(), 0700) == 0)
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string memory_only = ": what the destination " + std::string(name) + " wrote is kept in memory only";
    if (fd < 0) {
        int err = errno;
        struct stat st{};
        if (lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            report(kOpenLabel, folder + " is " + file_kind(st.st_mode) + ", not a folder" + memory_only);
        } else {
            report_errno(kOpenLabel, err, folder);
        }
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        report(kOpenLabel, folder + " is not a folder of its owner's alone (owner " + std::to_string(st.st_uid) +
                               ", mode " + octal(st.st_mode) + ")" + memory_only);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string DeliveredFile::file_name(std::string_view persist_name) {
    std::string out = "delivered-";
    for (unsigned char c : persist_name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::unique_ptr<DeliveredFile> DeliveredFile::open(const std::string& folder, std::string_view name,
                                                   RecentKeys& keys, StampFloors& floors) {
    int folder_fd = open_folder(folder, name);
    if (folder_fd < 0) return nullptr;
    std::string file = file_name(name);
    std::unique_ptr<DeliveredFile> self(
        new DeliveredFile(folder_fd, file, folder + "/" + file, 2 * keys.capacity()));
    const std::string& path = self->path_;

    // A missing file is a first start; anything found that is not a sound file of ours is
    // said and replaced (its keys only spare repeats: none is needed to lose nothing).
    // Something else than a regular file is never opened at all: opening a device may act on
    // it. O_NOFOLLOW and O_NONBLOCK for what may have been put in its place since.
    std::string fault;
    std::size_t damaged = 0;
    bool write_anew = false;  // a file of the first version, or an empty one
    int fd = -1;
    struct stat seen{};
    bool found = fstatat(folder_fd, file.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) {
        fault = path + ": " + std::strerror(errno);
    } else if (found && !S_ISREG(seen.st_mode)) {
        fault = path + " is " + file_kind(seen.st_mode) + ", not a regular file";
    } else if (found) {
        fd = openat(folder_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fault = path + ": " + std::strerror(errno);
    }
    if (fd >= 0) {
        struct stat st{};
        std::size_t limit = kHeader.size() + (self->bound_ + kFloorRecords) * kRecordBytes;
        if (fstat(fd, &st) != 0) {
            fault = path + ": " + std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            fault = path + " is " + file_kind(st.st_mode) + ", not a regular file";
        } else if (st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
            fault = path + " is not a file of its owner's alone (owner " + std::to_string(st.st_uid) + ", mode " +
                    octal(st.st_mode) + ", " + std::to_string(st.st_nlink) + " links)";
        } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
            fault = path + " is over its bound (" + std::to_string(st.st_size) + " bytes, at most " +
                    std::to_string(limit) + ")";
        } else {
            std::string data(limit + 1, '\0');
            std::size_t got = 0;
            while (got < data.size()) {
                ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            data.resize(got);
            if (got > limit) {
                fault = path + " is over its bound (at most " + std::to_string(limit) + " bytes)";
            } else if (got == 0) {
                // Made, and the header never written: a crash at the first start.
                write_anew = true;
            } else if (std::string_view(data).substr(0, kKeyOnlyHeader.size()) == kKeyOnlyHeader) {
                write_anew = true;
                std::size_t most = kKeyOnlyHeader.size() + self->bound_ * kKeyOnlyRecordBytes;
                if (got > most) {
                    fault = path + " is over its bound (" + std::to_string(got) + " bytes, at most " +
                            std::to_string(most) + ")";
                } else {
                    std::size_t at = kKeyOnlyHeader.size();
                    for (; at + kKeyOnlyRecordBytes <= got; at += kKeyOnlyRecordBytes) {
                        const char* p = data.data() + at;
                        RecentKeys::Key key{get64(p), get64(p + 8)};
                        if (get64(p + 16) == check_of(key)) {
                            keys.insert(key);  // no stamp: raises no floor when let go
                            ++self->records_;
                        } else {
                            ++damaged;
                        }
                    }
                    if (at < got) ++damaged;  // cut short
                }
            } else if (got < kHeader.size() || std::string_view(data).substr(0, kHeader.size()) != kHeader) {
                fault = path + " does not begin as a record of delivered events";
            } else {
                std::size_t at = kHeader.size();
                for (; at + kRecordBytes <= got; at += kRecordBytes) {
                    const char* p = data.data() + at;
                    RecentKeys::Entry e{RecentKeys::Key{get64(p), get64(p + 8)},
                                        Stamp{get64(p + 16), get64(p + 24), get64(p + 32)}};
                    std::uint64_t check = get64(p + 40);
                    if (check == check_of(Kind::Key, e)) {
                        // As they were written: the same heads, floors and nodes given up.
                        floors.written(e.stamp);
                        if (auto gone = keys.insert(e)) floors.raise(gone->stamp);
                        ++self->records_;
                    } else if (check == check_of(Kind::Floor, e)) {
                        floors.raise(e.stamp, e.key.high);
                    } else {
                        ++damaged;
                    }
                }
                if (at < got) ++damaged;  // cut short
            }
        }
        close(fd);
    }
    if (damaged)
        report(kOpenLabel, path + ": " + std::to_string(damaged) +
                               " damaged records ignored; events they stood for may be written again");
    if (!found || !fault.empty() || damaged || write_anew || self->records_ > keys.size()) {
        // Written anew: a sound file of this version holding no more than it must.
        bool replaced = self->rewrite(keys, floors, kOpenLabel);
        if (!fault.empty())
            report(kOpenLabel, fault + (replaced ? ": replaced by a new one; events it stood for may be written again"
                                                 : ": what the destination " + std::string(name) +
                                                       " wrote is kept in memory only"));
        if (!replaced) return nullptr;
        return self;
    }
    self->fd_ = openat(folder_fd, file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (self->fd_ < 0) {
        report_errno(kOpenLabel, errno, path);
        return nullptr;
    }
    return self;
}

DeliveredFile::~DeliveredFile() {
    if (fd_ >= 0) close(fd_);
    if (folder_ >= 0) close(folder_);
}

bool DeliveredFile::rewrite(const RecentKeys& keys, const StampFloors& floors, std::string_view label) {
    std::string data(kHeader);
    data.resize(kHeader.size() + (floors.steps() + keys.size()) * kRecordBytes);
    char* p = data.data() + kHeader.size();
    floors.each([&p](const Stamp& step, std::uint64_t since) {
        put_record(p, Kind::Floor, RecentKeys::Entry{RecentKeys::Key{since, 0}, step});
        p += kRecordBytes;
    });
    keys.each_oldest_first([&p](const RecentKeys::Entry& key) {
        put_record(p, Kind::Key, key);
        p += kRecordBytes;
    });
    std::string next = name_ + ".new";
    // What a crash left of an earlier rewrite, in a folder of root's alone.
    unlinkat(folder_, next.c_str(), 0);
    int fd = openat(folder_, next.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, data) || renameat(folder_, next.c_str(), folder_, name_.c_str()) != 0) {
        int err = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(folder_, next.c_str(), 0);
        }
        report_errno(label, err, path_);
        return false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    records_ = keys.size();
    return true;
}

bool DeliveredFile::add(const RecentKeys::Entry& key, const RecentKeys& keys, const StampFloors& floors) {
    if (records_ >= bound_) {
        return rewrite(keys, floors, kAddLabel);  // the new file holds the key too
    }
    char record[kRecordBytes];
    put_record(record, Kind::Key, key);
    if (!write_all(fd_, std::string_view(record, sizeof record))) {
        report_errno(kAddLabel, errno, path_);
        return false;
    }
    ++records_;
    return true;
}

}  // namespace zorva
