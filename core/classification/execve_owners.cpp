/*
 * Names each program run's owner from its SYSCALL record, counts what each owner holds against a
 * per-user bound and a bound of all runs, and words the lines that report runs given up at those
 * bounds. RecentOwners keeps the users of recent SYSCALL records in a ring, for a run's first
 * EXECVE record to find. ExecveOwners::join() and leave() bracket a run's life, and make_room()
 * follows each time an owner takes more. run_owner(), note() and find() all build keys as the node
 * followed directly by the user, or "?".
 */
#include "classification/execve_owners.h"

#include <string.h>

#include <algorithm>

namespace zorva {

namespace {

// The hash of a run's id, node and stamp, without joining them.
std::uint64_t id_hash(std::string_view node, std::string_view stamp) {
    // Node and stamp are hashed apart; multiplying the node's hash before the xor keeps equal
    // hashes of the two from cancelling to zero.
    std::hash<std::string_view> h;
    return h(stamp) ^ (h(node) * 0x9e3779b97f4a7c15ull);
}

// The bare value of the first " <name>" field of a SYSCALL record from `from` on, before any
// quoted value or auditd's enrichment (`end`): the kernel writes its numeric fields (auid, uid
// among them) before the ones a user names (comm, exe), so no quoted value can pass for them.
// One string search where a scan word by word cost thousands of instructions per record.
std::optional<std::string_view> syscall_number(std::string_view body, std::string_view field, std::size_t from,
                                               std::size_t end) {
    if (from >= end) return std::nullopt;
    // Searching with the leading blank keeps " uid=" from matching inside " auid=" or " euid=".
    // The value runs from just past the name to the next blank or to `end`: "auid=1001 uid=0"
    // gives "1001".
    const void* found = memmem(body.data() + from, end - from, field.data(), field.size());
    if (!found) return std::nullopt;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - body.data()) + field.size();
    std::string_view value = body.substr(at, end - at);
    return value.substr(0, value.find(' '));
}

std::string runs_of(std::size_t runs, std::string_view one, std::string_view many) {
    return std::to_string(runs) + std::string(runs == 1 ? one : many);
}

}  // namespace

std::string_view run_owner_user(std::string_view syscall_body) {
    std::size_t end = std::min(syscall_body.find('"'), syscall_body.find('\x1d'));
    if (end == std::string_view::npos) end = syscall_body.size();
    auto auid = syscall_number(syscall_body, " auid=", 0, end);
    // 4294967295 (or -1, as some kernels write it): no login set one.
    if (auid && !auid->empty() && *auid != "4294967295" && *auid != "-1") return auid->substr(0, 32);
    // The kernel writes uid right after auid.
    std::size_t after = auid ? static_cast<std::size_t>(auid->data() + auid->size() - syscall_body.data()) : 0;
    auto uid = syscall_number(syscall_body, " uid=", after, end);
    // When no uid follows auid, the whole range is searched again from its start. Finding neither
    // gives empty, which run_owner() turns into "?".
    if (!uid && after) uid = syscall_number(syscall_body, " uid=", 0, end);
    return uid ? uid->substr(0, 32) : std::string_view();
}

std::string run_owner(std::string_view node, std::string_view syscall_body) {
    std::string_view who = run_owner_user(syscall_body);
    std::string owner(node);
    owner.append(who.empty() ? std::string_view("?") : who);
    return owner;
}

std::string owner_record(std::string_view run_id, std::string_view user) {
    std::size_t stamp = run_id.find("msg=audit(");
    // A blank, quote or group separator in the user would cut it short, or end the searched range,
    // when run_owner_user() reads this record back, so such a user becomes "?".
    if (user.find_first_of(" \"\x1d") != std::string_view::npos) user = "?";
    std::string line;
    line.reserve(run_id.size() + 24 + 2 * user.size());
    line.append(run_id.substr(0, stamp)).append("type=SYSCALL ").append(run_id.substr(stamp));
    line.append(": auid=").append(user).append(" uid=").append(user);
    return line;
}

std::string owner_name(std::string_view owner_key, std::string_view node) {
    // The user is what follows the node in the key, and the min keeps a key shorter than the node
    // from throwing. For node "abc:" and key "abc:1001" the name is "user 1001 of abc", with the
    // node's last character dropped.
    std::string_view user = owner_key.substr(std::min(node.size(), owner_key.size()));
    std::string name = user == "?" || user.empty() ? "an unknown user" : "user " + std::string(user);
    if (!node.empty()) name.append(" of ").append(node.substr(0, node.size() - 1));
    return name;
}

void RecentOwners::note(std::string_view node, std::string_view stamp, std::string_view user) {
    std::uint64_t h = id_hash(node, stamp);
    if (ring_.size() < kOwnersKept) ring_.emplace_back();
    auto& [hash, owner] = ring_[next_];
    hash = h;
    // (Assigned in place: the ring's strings keep their buffers.)
    owner.assign(node).append(user.empty() ? std::string_view("?") : user);
    next_ = (next_ + 1) % kOwnersKept;
}

std::string RecentOwners::find(std::string_view run_id, std::string_view node) const {
    // The stamp is what follows the node in the run's id. Only hashes are compared, so a match
    // rests on the hash alone.
    std::uint64_t h = id_hash(node, run_id.substr(node.size()));
    // Newest first: the SYSCALL record comes just before the run's first EXECVE record.
    for (std::size_t i = 0; i < ring_.size(); ++i) {
        // Slot next_-1 is the newest: with 3 slots and next_ 0, i 0 reads slot 2, then 1, then 0.
        // An empty ring skips the loop, and with it the modulo by zero.
        std::size_t slot = (next_ + ring_.size() - 1 - i) % ring_.size();
        if (ring_[slot].first == h) return ring_[slot].second;
    }
    // When no slot matches, this is the same key run_owner() gives when no user was read.
    return std::string(node) + "?";
}

ExecveOwner& ExecveOwners::join(const std::string& owner_key, std::string_view node) {
    auto owner = owners_.find(std::string_view(owner_key));
    if (owner == owners_.end()) {
        owner = owners_.emplace(owner_key, std::make_unique<ExecveOwner>()).first;
        owner->second->name = owner_name(owner_key, node);
    }
    ++owner->second->runs;
    return *owner->second;
}

void ExecveOwners::leave(ExecveOwner& owner, const std::string& owner_key) {
    // Requires the owner to be held under owner_key with at least one run, as join() left it.
    if (--owner.runs == 0) owners_.erase(owners_.find(std::string_view(owner_key)));
}

std::size_t ExecveOwners::bytes_of(std::string_view owner_key) const {
    auto it = owners_.find(owner_key);
    return it == owners_.end() ? 0 : it->second->bytes;
}

void ExecveOwners::make_room(ExecveOwner& owner, const std::size_t& held, const std::size_t& given_up,
                             const std::function<void(ExecveRun&, GivenUpBound)>& give_up,
                             const std::function<void(const ExecveOwner&, std::size_t, GivenUpBound)>& told) {
    std::size_t given = 0;
    while (owner.bytes > user_bytes_limit_ && owner.given_up_bytes < owner.bytes - user_bytes_limit_ &&
           !owner.unfinished.empty()) {
        // The loop ends only because give_up() takes the run out of unfinished and adds its bytes
        // to given_up_bytes. With a bound of 100 and 250 bytes held, the oldest runs go until 150
        // given-up bytes cover the excess; the first test keeps that subtraction from wrapping.
        give_up(*owner.unfinished.begin()->second, GivenUpBound::User);
        ++given;
    }
    if (given) told(owner, given, GivenUpBound::User);
    // held and given_up are references so this test sees give_up()'s updates. Each pass picks,
    // among owners with runs left, the one with the most bytes not yet given up; on a tie, the one
    // met first in the map.
    while (held > bytes_limit_ && given_up < held - bytes_limit_) {
        ExecveOwner* most = nullptr;
        for (auto& entry : owners_) {
            ExecveOwner& o = *entry.second;
            if (!o.unfinished.empty() && (!most || o.bytes - o.given_up_bytes > most->bytes - most->given_up_bytes))
                most = &o;
        }
        if (!most) break;
        give_up(*most->unfinished.begin()->second, GivenUpBound::All);
        told(*most, 1, GivenUpBound::All);
    }
}

std::string GivenUpLines::at_bound(const std::string& owner, GivenUpBound bound) const {
    return owner + " at the bound of " +
           (bound == GivenUpBound::All ? "all runs held (" + std::to_string(bytes_limit_)
                                       : "the runs one user may hold (" + std::to_string(user_bytes_limit_)) +
           " bytes)";
}

std::string GivenUpLines::given_up(const std::string& owner, std::size_t runs, GivenUpBound bound,
                                   Clock::time_point now) {
    // A user's flood gives up a run every few records: one line per interval, with the count of
    // those given up since the last.
    if (said_ && now - *said_ < every_) {
        // Within the interval the runs are only counted for a later line, and the latest owner and
        // bound are kept for due().
        held_back_ += runs;
        last_ = at_bound(owner, bound);
        return {};
    }
    said_ = now;
    // For 3 runs of "user 1001 of abc" at the user bound this gives "3 program runs of user 1001
    // of abc given up at the bound of the runs one user may hold (N bytes): ...".
    std::string text = runs_of(runs, " program run of ", " program runs of ") + owner + " given up" +
                       at_bound("", bound) + ": their events come out marked [incomplete]";
    if (held_back_)
        text += "; " + std::to_string(held_back_) + " more given up at a bound since the last such line";
    held_back_ = 0;
    return text;
}

std::string GivenUpLines::due(Clock::time_point now) {
    if (!held_back_ || (said_ && now - *said_ < every_)) return {};
    said_ = now;
    std::string text = runs_of(held_back_, " more program run", " more program runs") +
                       " given up at a bound since the last such line, the last of " + last_ +
                       ": their events come out marked [incomplete]";
    held_back_ = 0;
    return text;
}

std::optional<GivenUpLines::Clock::time_point> GivenUpLines::due_at() const {
    if (!held_back_) return std::nullopt;
    return said_ ? *said_ + every_ : Clock::now();
}

std::string GivenUpLines::before_stop(std::size_t runs, const std::string& owner, GivenUpBound bound) const {
    return runs_of(runs, " program run given up at a bound before a stop was",
                   " program runs given up at a bound before a stop were") +
           " not said then, the last of " + at_bound(owner, bound) + ": their events come out marked [incomplete]";
}

}  // namespace zorva
