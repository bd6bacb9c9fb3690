#include "destinations/events_log_writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "destinations/events_log_line.h"
#include "support/diag.h"
#include "support/error.h"
#include "system/access_list.h"
#include "system/account_ids.h"
#include "system/blocking.h"
#include "system/capabilities.h"
#include "system/command.h"
#include "system/regular_file.h"
#include "text/json.h"
#include "text/utf8_decode.h"

namespace zorva {

namespace {

constexpr std::string_view kLabel = "ModZorvaLogControlDestination.send()";
constexpr const char* kOwner = "root";
constexpr const char* kGroup = "zorva-admin";
constexpr const char* kReaders = "zorva-audit";
constexpr mode_t kMode = 0640;
constexpr std::string_view kMarkerEndings[] = {"log_removed", "log_renamed", "log_rotated"};
const std::vector<std::string> kReload = {"/usr/bin/systemctl", "reload", "syslog-ng"};
// A protection command's output is caught, never passed on to the daemon's: the start of it
// goes into the line that tells its failure.
constexpr std::size_t kShownOutput = 300;
constexpr CommandLimits kStepLimits{.catch_errors = true, .output_kept = 4096};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// nullopt when the file system keeps no such attributes.
std::optional<bool> append_only(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return (flags & FS_APPEND_FL) != 0;
}

std::string shown_command(const std::vector<std::string>& argv) {
    std::string out = "[";
    for (const auto& a : argv)
        out += (out.size() > 1 ? ", " : "") + (generation() == Generation::Py3 ? repr_text(a) : repr_bytes(a));
    return out + "]";
}

// A failed command's own words on one line: blanks and line ends folded into single spaces, at
// most kShownOutput bytes, and only whole UTF-8 characters, so that it prints as text.
std::string shown_output(std::string_view output) {
    std::string line;
    bool cut = false;
    for (char c : output) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') {
            if (!line.empty() && line.back() != ' ') line += ' ';
            continue;
        }
        if (line.size() == kShownOutput) {
            cut = true;
            break;
        }
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line = utf8_ignoring_errors(line);
    return cut ? line + " ..." : line;
}

// The position of the first line end, a line feed or a carriage return.
std::size_t line_end(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n' || s[i] == '\r') return i;
    return std::string_view::npos;
}

// A line that holds the compact start of the object at MSG and the prefix: is it a marker?
bool marker_line(std::string_view line, const std::string& prefix) {
    Json object;
    try {
        object = parse_json_document(line);
    } catch (const Error&) {
        return false;  // not ours to judge: a broken line by another writer
    }
    if (!object.is_object()) return false;
    auto msg = object.find("MSG");
    if (msg == object.end() || !msg->is_object()) return false;
    auto event = msg->find(prefix);
    if (event == msg->end() || !event->is_object()) return false;
    auto id = event->find("message_id");
    if (id == event->end() || !id->is_string()) return false;
    const std::string& text = id->get_ref<const std::string&>();
    for (std::string_view ending : kMarkerEndings)
        if (text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

}  // namespace

EventsLogScan::EventsLogScan(std::string prefix)
    : prefix_(std::move(prefix)), marker_("\"MSG\":{\"" + prefix_ + "\":{") {}

void EventsLogScan::reset() {
    std::string().swap(line_);
    holds_marker_ = false;
    too_long_ = false;
    last_ = 0;
    fed_ = 0;
}

void EventsLogScan::resume(std::uint64_t offset, char last, bool in_line) {
    reset();
    fed_ = offset;
    last_ = last;
    too_long_ = in_line;
}

bool EventsLogScan::feed(std::string_view bytes) {
    if (bytes.empty()) return false;
    fed_ += bytes.size();
    last_ = bytes.back();
    bool found = false;
    for (;;) {
        std::size_t end = line_end(bytes);
        if (end == std::string_view::npos) {
            take(bytes);
            return found;
        }
        take(bytes.substr(0, end));
        found = end_line() || found;
        bytes.remove_prefix(end + 1);
    }
}

void EventsLogScan::take(std::string_view piece) {
    if (too_long_ || piece.empty()) return;
    if (line_.size() + piece.size() > kLongestLine) {
        too_long_ = true;
        holds_marker_ = false;
        std::string().swap(line_);
        return;
    }
    // Only the new bytes, and the end of the old ones that a marker may straddle, are searched.
    std::size_t from = line_.size() >= marker_.size() ? line_.size() - marker_.size() + 1 : 0;
    line_.append(piece);
    if (!holds_marker_) holds_marker_ = line_.find(marker_, from) != std::string::npos;
}

bool EventsLogScan::end_line() {
    bool found = holds_marker_ && marker_line(line_, prefix_);
    line_.clear();
    holds_marker_ = false;
    too_long_ = false;
    return found;
}

EventsLogWriter::EventsLogWriter(std::string path, std::string prefix)
    : EventsLogWriter(std::move(path), std::move(prefix), Hooks{}) {}

EventsLogWriter::EventsLogWriter(std::string path, std::string prefix, Hooks hooks)
    : path_(std::move(path)),
      prefix_(std::move(prefix)),
      lock_path_(path_ + ".lock"),
      hooks_(std::move(hooks)),
      scan_(prefix_),
      reload_(kReload, kStepLimits, [this](const CommandResult& run) { step_done(kReload, run, steps_.reload); },
              hooks_.run) {
    if (!hooks_.run)
        hooks_.run = [](const std::vector<std::string>& argv, const CommandLimits& limits) {
            return run_command(argv, limits);
        };
}

Delivery EventsLogWriter::send(const Message& msg, const std::vector<std::string>& names) {
    std::string line;
    try {
        line = events_log_line(msg, names, prefix_);
    } catch (const Error& e) {
        // The message's own data cannot make a line, now or later: dropped, as the daemon counts
        // it, since offering it again would only hold up the events behind it.
        print_pair(kLabel, e.value());
        return Delivery::Dropped;
    }

    // One bound for the whole wait: another thread of this process that waits for the lock
    // file holds the mutex meanwhile.
    const auto until = std::chrono::steady_clock::now() + hooks_.lock_wait;
    bool held;
    {
        BlockingSection unlocked;
        held = turn_.take(until);
    }
    if (!held) return lock_not_free();
    struct Given {
        Turn& turn;
        ~Given() { turn.give(); }
    } given{turn_};
    // The lock that the rotation procedure takes too; it ends with the close, after the log's.
    Fd lock{-1};
    if (auto refused = take_lock(lock.fd, until)) return *refused;
    // The log itself, as open_log opens it: after the lock, so that a rotation done meanwhile
    // has moved it and this event goes into the new one.
    Fd file{-1};
    try {
        file.fd = RegularFile(path_, O_RDWR | O_APPEND | O_CREAT, kMode).release();
    } catch (const Error& e) {
        return failure(e.value());
    }
    bool marker;
    try {
        marker = scan_for_marker(file.fd);
    } catch (const Error& e) {
        return failure(e.value());
    }

    // The protection comes before the line, a new rotation marker's too: the event's key is
    // kept once send answers Done, so a kill while a step runs (a command that hangs until its
    // time-out) must find the event not yet in the log, and it is written once when offered again.
    protect(file.fd, marker);

    // A log that ends inside a line (our own write cut short by a full disk, or another
    // writer's unfinished line) gets that line ended first, in the same write, so the event
    // lands on a line of its own. The fragment stays: an append-only file cannot be cut back.
    if (!scan_.ends_with_line_feed()) line.insert(line.begin(), '\n');
    // A write cut short is taken up again, so that a fault gives its own error number.
    std::string_view rest = line;
    int err = 0;
    while (!rest.empty()) {
        ssize_t written = ::write(file.fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            err = written < 0 ? errno : EIO;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!rest.empty()) return failure(PyError::os(err, "IOError", path_));
    fault_.clear();
    return Delivery::Done;
}

bool EventsLogWriter::Turn::take(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> held(mutex_);
    if (!freed_.wait_until(held, until, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
}

void EventsLogWriter::Turn::give() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        busy_ = false;
    }
    freed_.notify_one();
}

// Opens the log itself: never through a symbolic link, never blocking on a FIFO, and only a
// regular file. What stands at the path is looked at first, so that nothing else (a device
// above all) is even opened; the descriptor's own type then settles it, whatever was put at
// the path in between.
int EventsLogWriter::open_log(int access) {
    try {
        return RegularFile(path_, access, kMode).release();
    } catch (const Error& e) {
        print_pair(kLabel, e.value());
        return -1;
    }
}

// The lock file is made root's alone and only ever opened so: a reader of the log cannot
// open it, so cannot hold it. A fault of it holds the event and is printed once: the events
// wait for the administrator rather than being lost over their lock.
std::optional<Delivery> EventsLogWriter::take_lock(int& fd, std::chrono::steady_clock::time_point until) {
    struct stat st {};
    try {
        RegularFile file(lock_path_, O_RDONLY | O_CREAT, 0600);
        if (fstat(file.fd(), &st) != 0) throw Error(PyError::os(errno, "IOError", lock_path_));
        fd = file.release();
    } catch (const Error& e) {
        // A missing folder is the log's own fault (not prepared), and named as such.
        int err = error_number(e.value());
        if (err == ENOENT) return failure(PyError::os(err, "IOError", path_));
        if (time_can_fix(err)) return failure(e.value());
        fault_.once(kLabel, e.value());
        return Delivery::Held;
    }
    if (st.st_uid != geteuid()) {
        // Only who may write the log's folder could have put it there; never ours to trust.
        std::string text = lock_path_ + " is owned by uid " + std::to_string(st.st_uid) +
                           ", not by the events log's writer: remove it";
        fault_.once(kLabel, {"IOError", {PyArg::native(text)}, lock_path_});
        return Delivery::Held;
    }
    // Made by hand with a wider umask: narrowed, so that no one else opens it from now on.
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        fault_.once(kLabel, PyError::os(errno, "IOError", lock_path_));
        return Delivery::Held;
    }
    int err = 0;
    bool free = false;
    {
        BlockingSection unlocked;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                free = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                err = errno;
                break;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    if (free) return std::nullopt;
    if (!err) return lock_not_free();
    fault_.once(kLabel, PyError::os(err, "IOError", lock_path_));
    return Delivery::Held;
}

Delivery EventsLogWriter::lock_not_free() {
    auto ms = hooks_.lock_wait.count();
    std::string bound = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    fault_.once(kLabel, {"OSError",
                         {PyArg::native("the lock " + lock_path_ + " was not free within " + bound +
                                        ": the event is kept and offered again")},
                         {}});
    return Delivery::Held;
}

Delivery EventsLogWriter::failure(const PyError& error) {
    if (error_number(error) != ENOENT) return fault_.report(kLabel, error, Delivery::Failed);
    // With the file created when missing, only its folder can be: the log was never prepared.
    PyError shown = with_filename_shown(error);
    shown.args[1].text += " (the events log is not prepared: run events_log_prepare)";
    return fault_.report(kLabel, shown, Delivery::Failed);
}

bool EventsLogWriter::scan_for_marker(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw Error(PyError::os(errno, "IOError", path_));
    if (st.st_dev != device_ || st.st_ino != inode_ || static_cast<std::uint64_t>(st.st_size) < scan_.fed()) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
        scan_.reset();
        if (!seen_) resume_at_last_line(fd, static_cast<std::uint64_t>(st.st_size));
        seen_ = true;
    }
    bool found = false;
    off_t pos = static_cast<off_t>(scan_.fed());
    char buf[1 << 16];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(PyError::os(errno, "IOError", path_));
        }
        if (n == 0) break;
        pos += n;
        found = scan_.feed(std::string_view(buf, static_cast<std::size_t>(n))) || found;
    }
    return found;
}

// The log as this process first finds it: the markers in it were there before, and counted
// by the process that found them, so only an unfinished last line is read. No more than its
// last kStartTail bytes are read, however long the log.
void EventsLogWriter::resume_at_last_line(int fd, std::uint64_t size) {
    std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(size, kStartTail));
    std::string tail(window, '\0');
    std::size_t got = 0;
    while (got < window) {
        ssize_t n = pread(fd, tail.data() + got, window - got, static_cast<off_t>(size - window + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(PyError::os(errno, "IOError", path_));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    std::size_t end = tail.find_last_of("\n\r");
    if (end != std::string::npos) scan_.resume(size - window + end + 1, tail[end], false);
    else if (!tail.empty() && window < size) scan_.resume(size - window + got, tail.back(), true);
    // else the log is one unfinished line at most: read from its start
}

// Runs one protection command; true when it exited with 0.
bool EventsLogWriter::run_step(const std::vector<std::string>& argv, FaultNotice& notice) {
    return step_done(argv, hooks_.run(argv, kStepLimits), notice);
}

// A protection command's outcome; true when it exited with 0. Other outcomes are printed through
// the step's notice: once while the step fails the same way, whatever its output says.
bool EventsLogWriter::step_done(const std::vector<std::string>& argv, const CommandResult& run, FaultNotice& notice) {
    if (run.started && run.exit_status == 0) {
        notice.clear();
        return true;
    }
    if (!run.started) {
        notice.once(kLabel, PyError::os(run.error, "OSError", argv[0]));
        return false;
    }
    std::string how = run.timed_out ? "did not end within " +
                                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCommandTimeout).count()) + " s"
                      : run.exit_status >= 0 ? "exited with status " + std::to_string(run.exit_status)
                                             : "was ended by signal " + std::to_string(run.signal);
    std::string fault = "command " + shown_command(argv) + " " + how;
    std::string said = shown_output(run.output);
    notice.once(kLabel, {"OSError", {PyArg::native(said.empty() ? fault : fault + ": " + said)}, {}}, fault);
    return false;
}

// chattr takes a path, and refuses a symbolic link there by itself; what is left is that the
// path could name another file by the time it runs, so it runs only while the path still
// names the file held open. Only who may change the log's folder could swap it in between.
bool EventsLogWriter::still_at_path(int fd) {
    struct stat at_path, held;
    if (fstat(fd, &held) != 0) {
        print_pair(kLabel, PyError::os(errno, "OSError", path_));
        return false;
    }
    if (lstat(path_.c_str(), &at_path) != 0) {
        print_pair(kLabel, PyError::os(errno, "OSError", path_));
        return false;
    }
    if (!S_ISREG(at_path.st_mode)) {
        print_pair(kLabel, RegularFile::not_regular(path_, at_path.st_mode));
        return false;
    }
    if (at_path.st_dev != held.st_dev || at_path.st_ino != held.st_ino) {
        print_pair(kLabel, {"OSError", {PyArg::native(path_ + " was replaced while it was being protected")}, {}});
        return false;
    }
    return true;
}

bool EventsLogWriter::lift_append_only(int fd) {
    return still_at_path(fd) && run_step({"/usr/bin/chattr", "-a", "--", path_}, steps_.lift_append_only);
}

void EventsLogWriter::set_chattr(int fd) {
    if (still_at_path(fd)) run_step({"/usr/bin/chattr", "+a", "--", path_}, steps_.append_only);
}

// setfacl follows a link that it is given. It gets the descriptor's entry in its own
// /proc/self/fd instead: that names the very file held open here, whatever happens at the
// path meanwhile. The entry it inherits is an O_PATH one, which can neither read nor write,
// so another command started meanwhile by another thread gains nothing by inheriting it too.
bool EventsLogWriter::set_acl(int fd) {
    int path_fd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH);
    if (path_fd >= 0 && path_fd <= STDERR_FILENO) {
        // Standard output is where the command's output is captured: keep clear of 0 to 2.
        int moved = fcntl(path_fd, F_DUPFD, STDERR_FILENO + 1);
        ::close(path_fd);
        path_fd = moved;
    }
    if (path_fd < 0) {
        steps_.acl.once(kLabel, PyError::os(errno, "OSError", path_));
        return false;
    }
    Fd held{path_fd};
    // --set replaces the whole list, so no other entry survives it.
    return run_step({"/usr/bin/setfacl", "--set", readers_list_text(kReaders), "--",
                     "/proc/self/fd/" + std::to_string(path_fd)},
                    steps_.acl);
}

void EventsLogWriter::protect(int fd, bool marker) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        print_pair(kLabel, PyError::os(errno, "OSError", path_));
        return;
    }
    auto uid = find_user_id(kOwner);
    auto gid = find_group_id(kGroup);
    // A missing account stays missing at every event: printed when it begins, like a step's fault.
    if (uid) steps_.owner.clear(); else steps_.owner.once(kLabel, unknown_name("getpwnam", kOwner));
    if (gid) steps_.group.clear(); else steps_.group.once(kLabel, unknown_name("getgrnam", kGroup));
    bool owner_differs = uid && gid && (st.st_uid != *uid || st.st_gid != *gid);
    bool mode_differs = (st.st_mode & 07777) != kMode;
    // Exactly the readers' list: an entry of anyone else (a default entry of the folder that
    // the log inherited, say) would let them read or write it past its mode.
    auto readers = find_group_id(kReaders);
    std::optional<AccessList> list = readers ? read_access_list(fd) : std::nullopt;
    std::optional<bool> exact;
    if (list) exact = is_readers_list(*list, *readers);
    bool acl_differs = !exact.value_or(false);
    std::optional<bool> locked = append_only(fd);
    // Only a difference known for certain runs the label and the reload: a missing group, or a
    // file system without access lists or attributes, would otherwise do so on every event.
    bool changed = marker || owner_differs || mode_differs || exact == false || locked == false;

    bool lifted = false;
    if ((owner_differs || mode_differs || acl_differs) && locked.value_or(false)) lifted = lift_append_only(fd);

    if (owner_differs || mode_differs) {
        RaisedCapabilities raised({Capability::Chown, Capability::Fowner});
        // Refused once (no capability), refused at every event: printed once per fault.
        if (owner_differs) {
            if (fchown(fd, *uid, *gid) != 0) steps_.owner_change.once(kLabel, PyError::os(errno, "OSError", path_));
            else steps_.owner_change.clear();
        }
        if (mode_differs) {
            if (fchmod(fd, kMode) != 0) steps_.mode_change.once(kLabel, PyError::os(errno, "OSError", path_));
            else steps_.mode_change.clear();
        }
    }
    if (changed) set_integrity();
    if (acl_differs) set_acl(fd);
    if (!locked.value_or(false) || lifted) set_chattr(fd);
    if (changed) reload_daemon();
}

void EventsLogWriter::set_integrity() {
    CommandResult status = hooks_.run({"zorva-mic-control", "status"}, kStepLimits);
    if (!status.started && status.error == ENOENT) {
        // A host without integrity control has no such command: the label is left out, as the
        // preparer leaves it out.
        steps_.integrity_status.once(
            kLabel, {"OSError", {PyArg::native("zorva-mic-control not found on PATH: the integrity label of /tavrel is left out")}, {}});
        return;
    }
    if (!status.started) {
        steps_.integrity_status.once(kLabel, PyError::os(status.error, "OSError", "zorva-mic-control"));
        return;
    }
    steps_.integrity_status.clear();
    // Any other status says that integrity control is off.
    if (status.exit_status == 0) run_step({"mkls-file", "-R", "0:High:0", "/tavrel"}, steps_.label);
}

// The steps on their own open the log as send does, so they never act through a link either.
void EventsLogWriter::set_acl() {
    Fd file{open_log(O_RDONLY)};
    if (file.fd >= 0) set_acl(file.fd);
}

void EventsLogWriter::set_chattr() {
    Fd file{open_log(O_RDONLY)};
    if (file.fd >= 0) set_chattr(file.fd);
}

// The reload is asked for and never waited for: it runs on a thread of its own, outside the
// writer's lock, since a reload command may wait for the daemon's reload, and the daemon for
// this very thread.
void EventsLogWriter::reload_daemon() { reload_.request(); }

void EventsLogWriter::wait_for_reload() { reload_.wait_until_idle(); }

}  // namespace zorva
