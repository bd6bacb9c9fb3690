#include "classification/execve_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "support/diag.h"
#include "support/error.h"
#include "system/fd_io.h"
#include "system/regular_file.h"
#include "system/state_folder.h"

namespace zorva {

namespace {

constexpr std::string_view kLabel = "ModZorvaAuditParser.parse()";
// A frame: its length (4 bytes), the kind, the id's length (2 bytes), the id, the data, the check (8 bytes).
constexpr std::size_t kFrameOpening = 4 + 1 + 2;
constexpr std::size_t kCheckBytes = 8;
// No record is this long (syslog-ng's log-msg-size is far below): a longer length is damage.
constexpr std::uint32_t kFrameLimit = 64u << 20;

void report(const std::string& text) { print_pair(kLabel, PyError::message("ValueError", text)); }

std::uint64_t check_of(std::string_view payload) {
    // FNV-1a over the payload, then mixed: a frame of zeros or of shifted bytes fails.
    std::uint64_t h = 0xcbf29ce484222325ull ^ 0x7a6f727661787231ull;
    for (unsigned char c : payload) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 31;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 29);
}

void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t get(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

std::string frame(ExecveJournal::Kind kind, std::string_view id, std::string_view data) {
    std::string payload;
    payload.reserve(3 + id.size() + data.size());
    payload.push_back(static_cast<char>(kind));
    put(payload, id.size(), 2);
    payload.append(id).append(data);
    std::string out;
    out.reserve(kFrameOpening + id.size() + data.size() + kCheckBytes);
    put(out, payload.size(), 4);
    out += payload;
    put(out, check_of(payload), 8);
    return out;
}

// Walks the sound frames of the file after its header, a frame at a time (the file may be far
// larger than one frame). Returns where the sound frames end.
template <class Visit>
std::uint64_t each_frame(int fd, std::uint64_t size, Visit&& visit) {
    std::uint64_t at = ExecveJournal::kHeader.size();
    std::string payload;
    char opening[4], check[kCheckBytes];
    while (at + 4 <= size) {
        if (!read_all_at(fd, opening, 4, at)) break;
        std::uint32_t length = static_cast<std::uint32_t>(get(opening, 4));
        if (length < 3 || length > kFrameLimit || at + 4 + length + kCheckBytes > size) break;
        payload.resize(length);
        if (!read_all_at(fd, payload.data(), length, at + 4) || !read_all_at(fd, check, kCheckBytes, at + 4 + length)) break;
        if (get(check, 8) != check_of(payload)) break;
        std::size_t id_size = static_cast<std::size_t>(get(payload.data() + 1, 2));
        if (3 + id_size > length) break;
        char kind = payload[0];
        if (kind != ExecveJournal::Record && kind != ExecveJournal::GivenUp && kind != ExecveJournal::Ended) break;
        std::string_view view(payload);
        visit(static_cast<ExecveJournal::Kind>(kind), view.substr(3, id_size), view.substr(3 + id_size), at);
        at += 4 + length + kCheckBytes;
    }
    return at;
}

}  // namespace

std::unique_ptr<ExecveJournal> ExecveJournal::open(
    const std::string& folder, std::uint64_t bound,
    const std::function<void(Kind, std::string_view, std::string_view)>& replay) {
    std::string memory_only = ": program runs not yet whole are kept in memory only";
    std::string fault;
    int folder_fd = open_private_folder(folder, fault, false);
    if (folder_fd < 0 && !fault.empty()) {
        report(fault + memory_only);
        return nullptr;
    }
    std::unique_ptr<ExecveJournal> self(new ExecveJournal(folder, folder_fd, folder + "/" + std::string(kFileName)));
    if (folder_fd < 0) return self;  // no folder yet: made with the file, at the first run held
    const std::string& path = self->path_;
    std::string name(kFileName);

    // Something else than a regular file is never opened (opening a device may act on it);
    // O_NOFOLLOW and O_NONBLOCK for what may have been put in its place since.
    struct stat seen{};
    bool found = fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = -1;
    if (!found && errno != ENOENT) {
        fault = path + ": " + std::strerror(errno);
    } else if (found && !S_ISREG(seen.st_mode)) {
        fault = path + " is " + file_kind(seen.st_mode) + ", not a regular file";
    } else if (found) {
        fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fault = path + ": " + std::strerror(errno);
    }
    std::uint64_t kept = 0;  // the sound frames' end in the file found, 0 for none
    if (fd >= 0) {
        struct stat st{};
        char header[kHeader.size()];
        if (fstat(fd, &st) != 0) {
            fault = path + ": " + std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            fault = path + " is " + file_kind(st.st_mode) + ", not a regular file";
        } else if (st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
            fault = path + " is not a file of its owner's alone (owner " + std::to_string(st.st_uid) + ", " +
                    std::to_string(st.st_nlink) + " links)";
        } else if (static_cast<std::uint64_t>(st.st_size) > bound) {
            fault = path + " is over its bound (" + std::to_string(st.st_size) + " bytes, at most " +
                    std::to_string(bound) + ")";
        } else if (st.st_size == 0) {
            // Made, and the header never written: a crash at the first use.
        } else if (static_cast<std::size_t>(st.st_size) < kHeader.size() ||
                   !read_all_at(fd, header, sizeof header, 0) || std::string_view(header, sizeof header) != kHeader) {
            fault = path + " does not begin as a record of program runs";
        } else {
            auto size = static_cast<std::uint64_t>(st.st_size);
            kept = each_frame(fd, size, [&](Kind kind, std::string_view id, std::string_view data, std::uint64_t) {
                replay(kind, id, data);
            });
            if (kept < size)
                report(path + ": " + std::to_string(size - kept) +
                       " damaged bytes at its end skipped; records of program runs they held are lost");
        }
        close(fd);
    }
    if (!fault.empty()) {
        // Taken away (never followed: unlinkat removes a link itself), in a folder of root's alone.
        if (unlinkat(folder_fd, name.c_str(), 0) != 0) {
            report(fault + memory_only);
            return nullptr;
        }
        report(fault + ": removed; records of program runs it held are lost");
    }
    if (kept > 0) {
        // Kept until the caller compacts it, which writes its sound frames anew: nothing is
        // appended after a damaged end.
        self->fd_ = openat(folder_fd, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        self->size_ = kept;
        if (self->fd_ >= 0) return self;
        report(path + ": " + std::strerror(errno) + memory_only);
        return nullptr;
    }
    return self;  // made at the first run held
}

ExecveJournal::~ExecveJournal() {
    if (fd_ >= 0) close(fd_);
    if (folder_ >= 0) close(folder_);
}

bool ExecveJournal::write_anew(const std::function<std::uint64_t(int fd)>& fill) {
    std::string name(kFileName);
    std::string next = name + ".new";
    // What a crash left of an earlier rewrite, in a folder of root's alone.
    unlinkat(folder_, next.c_str(), 0);
    int fd = openat(folder_, next.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::uint64_t written = fd < 0 ? 0 : fill(fd);
    if (written == 0 || renameat(folder_, next.c_str(), folder_, name.c_str()) != 0) {
        error_ = errno;
        if (fd >= 0) {
            close(fd);
            unlinkat(folder_, next.c_str(), 0);
        }
        return false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    size_ = written;
    broken_ = false;
    return true;
}

bool ExecveJournal::append(Kind kind, std::string_view id, std::string_view data) {
    if (folder_ < 0) {
        std::string fault;
        folder_ = open_private_folder(folder_path_, fault);
        if (folder_ < 0) {
            report(fault + ": program runs not yet whole are kept in memory only");
            error_ = -1;  // said here
            broken_ = true;
            return false;
        }
    }
    if (fd_ < 0 &&
        !write_anew([](int fd) { return write_all(fd, kHeader) ? kHeader.size() : 0; }))
        return false;
    if (broken_) return false;
    std::string f = frame(kind, id, data);
    if (!write_all(fd_, f)) {
        error_ = errno;
        // A frame cut short (a full disk) would end the sound part of the file: whatever is
        // appended once there is room again would be skipped with it.
        if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) broken_ = true;
        return false;
    }
    size_ += f.size();
    return true;
}

void ExecveJournal::say_down() const {
    if (error_ < 0) return;
    print_pair(kLabel, PyError::os(error_, "OSError", path_));
    report(path_ + (broken_ ? ": cannot be cut back to its last whole record: program runs not yet whole are kept "
                              "in memory only"
                            : ": program runs not yet whole are kept in memory only until it can be written again"));
}

void ExecveJournal::say_up() const {
    report(path_ + ": written again: program runs begun from now on are kept past a stop or a crash");
}

bool ExecveJournal::clear() {
    if (fd_ < 0) return true;
    close(fd_);
    fd_ = -1;
    size_ = 0;
    if (unlinkat(folder_, std::string(kFileName).c_str(), 0) != 0 && errno != ENOENT) {
        error_ = errno;
        return false;
    }
    broken_ = false;
    return true;
}

bool ExecveJournal::compact(const std::function<bool(std::string_view id)>& held) {
    if (fd_ < 0) return true;
    // Where each held run's frames begin: after its last Ended (an id read again after its run
    // ended begins anew).
    std::unordered_map<std::string, std::uint64_t> from;
    int old = fd_;
    std::uint64_t old_size = size_;
    each_frame(old, old_size, [&](Kind kind, std::string_view id, std::string_view, std::uint64_t at) {
        if (kind == Ended && held(id)) from[std::string(id)] = at + 1;
    });
    // Written out a bounded piece at a time: the held runs' frames may be many megabytes.
    return write_anew([&](int fd) -> std::uint64_t {
        std::string data(kHeader);
        std::uint64_t written = 0;
        bool ok = true;
        auto flush = [&] {
            ok = ok && write_all(fd, data);
            written += data.size();
            data.clear();
        };
        each_frame(old, old_size, [&](Kind kind, std::string_view id, std::string_view rest, std::uint64_t at) {
            if (kind == Ended || !held(id)) return;
            auto it = from.find(std::string(id));
            if (it != from.end() && at < it->second) return;
            data += frame(kind, id, rest);
            if (data.size() >= (1u << 20)) flush();
        });
        flush();
        return ok ? written : 0;
    });
}

}  // namespace zorva
