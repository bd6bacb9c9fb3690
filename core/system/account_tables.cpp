#include "system/account_tables.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "support/diag.h"
#include "support/error.h"
#include "text/utf8_decode.h"

namespace zorva {

std::optional<std::string> AccountTable::get(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.name;
}

bool AccountTable::contains(std::string_view id) const {
    std::shared_lock lock(mutex_);
    return entries_.find(id) != entries_.end();
}

void AccountTable::set(std::string_view id, std::string_view name) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end())
        it->second.name.assign(name);
    else
        entries_.emplace(std::string(id), Entry{next_order_++, std::string(name)});
}

bool AccountTable::erase(std::string_view id) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::size_t AccountTable::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

void AccountTable::clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
}

std::vector<std::pair<std::string, std::string>> AccountTable::items() const {
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> ordered;
    {
        std::shared_lock lock(mutex_);
        ordered.reserve(entries_.size());
        for (const auto& [id, e] : entries_) ordered.push_back({e.order, {id, e.name}});
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ordered.size());
    for (auto& o : ordered) out.push_back(std::move(o.second));
    return out;
}

namespace {

// The interpreter's text-mode reader: under 3 it decodes the file chunk by chunk and turns
// "\r\n" and "\r" into "\n"; a chunk that cannot be decoded fails before any of its lines.
class LineReader {
public:
    LineReader(int fd, Generation g) : fd_(fd), g_(g) {}

    // false at the end of the file; throws Error on a read or decoding failure.
    bool next(std::string& line) {
        for (;;) {
            size_t nl = text_.find('\n', pos_);
            if (nl != std::string::npos) {
                line.assign(text_, pos_, nl + 1 - pos_);
                pos_ = nl + 1;
                return true;
            }
            if (eof_) {
                if (pos_ == text_.size()) return false;
                line.assign(text_, pos_);
                pos_ = text_.size();
                return true;
            }
            fill();
        }
    }

private:
    static constexpr size_t kChunk = 8192;

    void fill() {
        text_.erase(0, pos_);
        pos_ = 0;
        char buf[kChunk];
        ssize_t n;
        do n = read(fd_, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw Error(PyError::os(errno, "IOError"));
        eof_ = n == 0;
        if (g_ == Generation::Py2) {
            text_.append(buf, static_cast<size_t>(n));
            return;
        }
        std::string data = std::move(pending_);
        pending_.clear();
        data.append(buf, static_cast<size_t>(n));
        if (auto err = utf8_decode_error(data, g_)) {
            // An unfinished character at the end of a chunk waits for the next one.
            size_t start = static_cast<size_t>(err->args[2].number);
            if (eof_ || err->args[4].text != "unexpected end of data") throw Error(std::move(*err));
            pending_ = data.substr(start);
            data.resize(start);
        }
        for (char c : data) {
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
                continue;
            }
            after_cr_ = c == '\r';
            text_ += after_cr_ ? '\n' : c;
        }
    }

    int fd_;
    Generation g_;
    std::string text_, pending_;
    size_t pos_ = 0;
    bool eof_ = false, after_cr_ = false;
};

}  // namespace

void read_account_file(AccountTable& into, const std::string& path, std::string_view label, Generation g) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        print_pair(label, PyError::os(errno, "IOError", path));
        return;
    }
    try {
        LineReader reader(fd, g);
        std::string line;
        while (reader.next(line)) {
            size_t first = line.find(':');
            size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos)
                throw Error(PyError{"IndexError", {PyArg::native("list index out of range", g)}, {}});
            size_t third = line.find(':', second + 1);
            // The last field keeps the line end.
            std::string_view id = std::string_view(line).substr(second + 1, third == std::string::npos
                                                                                ? std::string::npos
                                                                                : third - second - 1);
            into.set(id, std::string_view(line).substr(0, first));
        }
    } catch (const Error& e) {
        print_pair(label, e.value());
    }
    close(fd);
}

namespace {
struct ProcessTables {
    AccountTable uid, gid;
    ProcessTables() {
        read_account_file(uid, "/etc/passwd", "ModZorvaCommon.get_uid_logins_table()");
        read_account_file(gid, "/etc/group", "ModZorvaCommon.get_gid_groupnames_table()");
    }
};
ProcessTables& process_tables() {
    static ProcessTables tables;
    return tables;
}
}  // namespace

AccountTable& uid_logins_table() { return process_tables().uid; }
AccountTable& gid_groupnames_table() { return process_tables().gid; }

}  // namespace zorva
