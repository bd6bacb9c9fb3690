#include "destinations/prevlogin/history_files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "preparation/message_params.h"
#include "destinations/prevlogin/event_values.h"
#include "system/regular_file.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/account_ids.h"
#include "system/blocking.h"
#include "system/capabilities.h"
#include "system/fd_io.h"
#include "system/folder_paths.h"
#include "text/json_number.h"
#include "text/json_writer.h"

namespace zorva::prevlogin {

namespace {

constexpr std::string_view kLoadLabel = "ModZorvaPrevloginDestination.__load_data()";
constexpr std::string_view kWriteLabel = "ModZorvaPrevloginDestination.__write_data()";
constexpr const char* kRootGroup = "root";

PyError io_error(int err, const std::string& path) { return PyError::os(err, "IOError", path); }
PyError os_error(int err, const std::string& path = {}) { return PyError::os(err, "OSError", path); }

PyError too_large(const std::string& path) {
    return PyError{"ValueError",
                   {PyArg::native("history file " + path + " is larger than " + std::to_string(kMaxHistoryFileSize) +
                                  " bytes, more than any history holds: not loaded")},
                   {}};
}

// Account of `user`, group "root", then mode 0460, as the loader leaves a file. The mode is
// set even when the owner could not be; the last failure is the one reported.
void hand_over_loaded(int fd, const std::string& path, const std::string& user) {
    std::optional<PyError> failure;
    try {
        std::uint32_t uid = user_id_by_name(user);
        std::uint32_t gid = group_id_by_name(kRootGroup);
        RaisedCapabilities raised({Capability::Chown});
        if (fchown(fd, uid, gid) != 0) failure = os_error(errno, path);
    } catch (const Error& e) {
        failure = e.value();
    }
    RaisedCapabilities raised({Capability::Fowner});
    if (fchmod(fd, 0460) != 0) failure = os_error(errno, path);
    if (failure) print_pair(kLoadLabel, *failure);
}

// The file's content within the bound; throws Error: the open's or read's IOError, the
// IOError of something other than a regular file, or the file over the bound.
std::string bounded_content(const std::string& path, std::optional<RegularFile>& file) {
    // The file is its user's to write: what stands there when it is opened may be a link, a
    // FIFO or a file of any size by now.
    file.emplace(path);
    if (static_cast<std::uint64_t>(file->size()) > kMaxHistoryFileSize) throw Error(too_large(path));
    std::string content = file->read_at_most(kMaxHistoryFileSize, path);
    if (content.size() > kMaxHistoryFileSize) throw Error(too_large(path));
    return content;
}

void load_one(const std::string& dir, const std::string& name, Json& history) {
    std::string path = dir + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (name.compare(0, kFilePrefix.size(), kFilePrefix) != 0) return;

    std::string content;
    std::optional<RegularFile> file;
    try {
        content = bounded_content(path, file);
    } catch (const Error& e) {
        print_pair(kLoadLabel, e.value());
        return;
    }
    std::string own_key = name.substr(kFilePrefix.size());
    if (merge_history_content(path, own_key, content, history)) hand_over_loaded(file->fd(), path, own_key);
}

bool is_label(const std::string& label) {
    if (label == kNoLabel) return true;
    size_t colons = 0;
    for (char c : label) colons += c == ':';
    return colons == 3;
}

// The values that the updates read as whole numbers, wherever they are set: a record whose
// value they cannot read would fail every later event of its user and label. Its user may
// write the file, so this is no accident of the daemon's; the record is dropped like a
// malformed label.
bool numbers_readable(const Json& record) {
    for (const char* key : {"successed-entries", "failed-entries", "since-timestamp", "last-entry-timestamp"}) {
        auto value = record.find(key);
        if (value == record.end() || !truth(*value)) continue;
        try {
            python_int(*value);
        } catch (const Error&) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool merge_history_content(const std::string& path, const std::string& own_key, std::string_view content,
                           Json& history) {
    Json document;
    try {
        document = parse_json_document(content);
    } catch (const Error& e) {
        print_pair(kLoadLabel, e.value());
        return false;
    }
    if (!document.is_object()) {
        print_pair(kLoadLabel, PyError{"ValueError",
                                       {PyArg::native("history file " + path + " holds a " +
                                                      python_type_of(document) + ", not a map")},
                                       {}});
        return false;
    }
    bool found = false;
    std::size_t others = 0;
    std::string first_other;
    for (auto& [key, entry] : document.items()) {
        if (key == own_key) {
            history[key] = std::move(entry);
            found = true;
        } else if (others++ == 0) {
            first_other = key;
        }
    }
    // One report per file, however many members it holds.
    if (others == 1)
        print_pair(kLoadLabel, PyError{"ValueError",
                                       {PyArg::native("history file " + path + " names another user: " +
                                                      repr_text(first_other))},
                                       {}});
    else if (others > 1)
        print_pair(kLoadLabel, PyError{"ValueError",
                                       {PyArg::native("history file " + path + " names " + std::to_string(others) +
                                                      " other users, the first " + repr_text(first_other))},
                                       {}});
    return found;
}

bool load_history_files(const std::string& dir, Json& history) {
    std::vector<std::string> names;
    {
        DIR* d = opendir(dir.c_str());
        if (!d) {
            print_pair(kLoadLabel, os_error(errno, dir));
            return false;
        }
        for (;;) {
            errno = 0;
            dirent* e = readdir(d);
            if (!e) break;
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        int err = errno;
        closedir(d);
        if (err) {
            print_pair(kLoadLabel, os_error(err, dir));
            return false;
        }
    }
    for (const std::string& name : names) load_one(dir, name, history);
    return true;
}

bool names_loaded_files(const std::string& file_path) {
    std::size_t slash = file_path.rfind('/');
    return file_path.substr(slash == std::string::npos ? 0 : slash + 1) + "-" == kFilePrefix;
}

FileRead read_history_file(const std::string& path, const std::string& own_key, Json& history, PyError& fault) {
    std::string content;
    std::optional<RegularFile> file;
    try {
        content = bounded_content(path, file);
    } catch (const Error& e) {
        const PyError& error = e.value();
        int err = !error.args.empty() && error.args[0].kind == PyArg::Int ? static_cast<int>(error.args[0].number) : 0;
        if (err == ENOENT) return FileRead::Absent;
        // A link, a FIFO, a device or a file over the bound: what a start would report and
        // pass over. Any other failure of the open or the read is the host's.
        if (err == 0 || err == ELOOP) {
            print_pair(kLoadLabel, error);
            return FileRead::Skipped;
        }
        fault = error;
        return FileRead::Fault;
    }
    Json read = Json::object();
    if (!merge_history_content(path, own_key, content, read)) return FileRead::Skipped;
    check_history(read);
    auto entry = read.find(own_key);
    if (entry == read.end()) return FileRead::Skipped;
    history[own_key] = std::move(*entry);
    return FileRead::Merged;
}

void check_history(Json& history) {
    std::vector<std::string> users;
    for (const auto& [user, entry] : history.items()) users.push_back(user);
    for (const std::string& user : users) {
        auto entry = history.find(user);
        if (entry == history.end()) continue;
        if (!entry->is_object()) {
            history.erase(user);
            continue;
        }
        // The labels kept, in their order, gathered in one pass: erasing them one by one would
        // shift the rest each time, the square of the labels of a file its user wrote.
        using Members = std::vector<std::pair<const std::string, Json>>;
        Members& labels = entry->get_ref<Json::object_t&>();
        auto keep = [](const Members::value_type& m) {
            return m.second.is_object() && is_label(m.first) && numbers_readable(m.second);
        };
        if (std::all_of(labels.begin(), labels.end(), keep)) continue;
        Json kept = Json::object();
        Members& kept_labels = kept.get_ref<Json::object_t&>();
        for (auto& m : labels)
            if (keep(m)) kept_labels.emplace_back(m.first, std::move(m.second));
        *entry = std::move(kept);
    }
}

namespace {

// Removes the temporary file when the write does not reach the rename.
struct TempFile {
    std::string path;
    int fd = -1;
    bool renamed = false;
    ~TempFile() {
        if (fd >= 0) close(fd);
        if (!path.empty() && !renamed) unlink(path.c_str());
    }
};

bool write_all(int fd, std::string_view data, int& err) {
    BlockingSection unlocked;
    if (zorva::write_all(fd, data)) return true;
    err = errno;
    return false;
}

bool sync(int fd, int& err) {
    BlockingSection unlocked;
    if (fsync(fd) == 0) return true;
    err = errno;
    return false;
}

// The account `owner`, group "root" and 0640. Without an account the file keeps the owner,
// group and mode of the one it replaces (`kept`, when that was a regular file), or stays
// the process's, 0600. A failure is reported and leaves the file as it stands.
void hand_over_written(int fd, const std::string& path, std::optional<std::uint32_t> owner,
                       const std::optional<struct stat>& kept) {
    try {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        if (owner) {
            uid = *owner;
            gid = group_id_by_name(kRootGroup);
            mode = 0640;
        } else if (kept) {
            uid = kept->st_uid;
            gid = kept->st_gid;
            // Set-id bits have no use on a history file that root writes.
            mode = kept->st_mode & 0777;
        } else {
            return;
        }
        // The daemon holds these only as permitted: raised around the change alone.
        RaisedCapabilities raised({Capability::Chown, Capability::Fowner});
        if (fchown(fd, uid, gid) != 0) throw Error(os_error(errno, path));
        if (fchmod(fd, mode) != 0) throw Error(os_error(errno, path));
    } catch (const Error& e) {
        print_pair(kWriteLabel, e.value());
    }
}

// The history folder is made by the tmpfiles.d entry installed with the drivers, at boot; a
// host that has not booted since the install lacks it.
PyError folder_missing(const std::string& path) {
    PyError shown = with_filename_shown(io_error(ENOENT, path));
    shown.args[1].text += " (the history folder is missing: systemd-tmpfiles --create syslog-ng-mod-zorva.conf "
                          "makes /var/log/zorva from /usr/lib/tmpfiles.d/syslog-ng-mod-zorva.conf)";
    return shown;
}

// A fault that time can fix holds the event; any other failure drops it.
Delivery write_failed(const PyError& error, FaultNotice& faults) {
    return faults.report(kWriteLabel, error, Delivery::Dropped);
}

}  // namespace

std::string owner_name(const std::string& user, const std::string& domain) {
    return domain.empty() ? user : user + "@" + domain;
}

std::string history_file_text(const std::string& user, const Json& entry) {
    Json document = Json::object();
    document[user] = entry;
    return dump_json(document);
}

Delivery write_history_file(const std::string& path_prefix, const std::string& user,
                            std::optional<std::uint32_t> owner, const std::string& content, FaultNotice& faults) {
    std::string path = path_prefix + "-" + user;

    // The temporary name does not begin with the history prefix, so a start never loads it.
    TempFile temp;
    std::string pattern = folder_of(path) + "/.zorva-history.XXXXXX";
    temp.fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (temp.fd < 0 && errno == ENOENT) return write_failed(folder_missing(path), faults);
    if (temp.fd < 0) return write_failed(io_error(errno, path), faults);
    temp.path = pattern;
    int err = 0;
    if (!write_all(temp.fd, content, err)) return write_failed(io_error(err, path), faults);
    // What stands at the path now, not followed: a link is replaced, never copied from.
    std::optional<struct stat> kept;
    struct stat st{};
    if (!owner && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept = st;
    hand_over_written(temp.fd, path, owner, kept);
    if (!sync(temp.fd, err)) return write_failed(io_error(err, path), faults);
    int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0) return write_failed(io_error(errno, path), faults);
    {
        BlockingSection unlocked;
        if (rename(temp.path.c_str(), path.c_str()) != 0)
            err = errno;
        else
            temp.renamed = true;
    }
    if (!temp.renamed) return write_failed(os_error(err, path), faults);
    // The rename itself survives a crash once the folder is synced.
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    faults.clear();
    return Delivery::Done;
}

}  // namespace zorva::prevlogin
