// Whose program runs are held, what each owner may hold, and what is said of runs given up
// at those bounds.
//
// A run belongs to the user its SYSCALL record names (run_owner()), per node. The runs of one
// owner may hold at most a user's bound, all runs together at most the bound of all: past them
// the oldest runs are given up (their events come out marked incomplete), and the daemon's
// output says so, at most one line per interval, so that no run is cut without a word.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorva {

struct ExecveRun;

// How many SYSCALL records back a run's owner is looked for: the kernel writes a run's SYSCALL
// record before its EXECVE records, with at most a few thousand records of others between.
constexpr std::size_t kOwnersKept = 8192;
// At most one line in this interval says that runs were given up at a bound.
constexpr std::chrono::seconds kGivenUpSaidEvery{10};

// The owner of a run: its node and the SYSCALL record's auid, or its uid where no login set
// one; "?" after the node when that record was not read.
std::string run_owner(std::string_view node, std::string_view syscall_body);
// The user part of run_owner(): empty when the record names none.
std::string_view run_owner_user(std::string_view syscall_body);
// A SYSCALL record of the run's id (its node and stamp) that names its owner's user as
// run_owner() found it: journaled before the run's first record, so that a run taken back
// after a stop counts against its own user's bound.
std::string owner_record(std::string_view run_id, std::string_view user);
// The owner as the lines that say its runs were given up name it: "user 1001 of <node>", "an
// unknown user".
std::string owner_name(std::string_view owner_key, std::string_view node);

// The bound a run was given up at; the letters are also the journal's.
enum class GivenUpBound : char { User = 'u', All = 'a' };

struct ExecveOwner {
    std::string name;                // as the lines that say its runs were given up name it
    std::size_t bytes = 0;           // of its runs held, as counted against the bounds
    std::size_t given_up_bytes = 0;  // of those given up and not yet reported
    std::map<std::uint64_t, ExecveRun*> unfinished;  // by age
    std::size_t runs = 0;
};

// The owners of the last kOwnersKept SYSCALL records, in a ring: looked for only at the first
// record of a run in several records.
class RecentOwners {
public:
    void note(std::string_view node, std::string_view stamp, std::string_view user);
    // run_owner() of the run `run_id` (its node, then its stamp).
    std::string find(std::string_view run_id, std::string_view node) const;

private:
    std::vector<std::pair<std::uint64_t, std::string>> ring_;  // with the hash of their id
    std::size_t next_ = 0;
};

// The owners of the runs held and their bounds. The caller serialises the calls.
class ExecveOwners {
public:
    ExecveOwners(std::size_t bytes_limit, std::size_t user_bytes_limit)
        : bytes_limit_(bytes_limit), user_bytes_limit_(user_bytes_limit) {}

    std::size_t bytes_limit() const { return bytes_limit_; }
    std::size_t user_bytes_limit() const { return user_bytes_limit_; }

    // The owner of one more run, `owner_key` as run_owner() gives it, of the node `node`.
    ExecveOwner& join(const std::string& owner_key, std::string_view node);
    // One run of the owner less: an owner of none goes.
    void leave(ExecveOwner& owner, const std::string& owner_key);
    std::size_t bytes_of(std::string_view owner_key) const;

    // Gives up runs until `owner`, who just took more, holds within a user's bound and all
    // runs (`held` bytes, `given_up` of them given up and not yet reported, both updated by
    // give_up) within the bound of all: past one owner's bound that owner's oldest first, so a
    // user's flood gives up only the user's own runs; past the bound of all, the oldest run of
    // whoever holds the most. Runs given up and not yet reported still count: they leave with
    // the records that carry them out. told(owner, runs, bound) for each owner's share.
    void make_room(ExecveOwner& owner, const std::size_t& held, const std::size_t& given_up,
                   const std::function<void(ExecveRun&, GivenUpBound)>& give_up,
                   const std::function<void(const ExecveOwner&, std::size_t, GivenUpBound)>& told);

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::size_t bytes_limit_;
    std::size_t user_bytes_limit_;
    std::unordered_map<std::string, std::unique_ptr<ExecveOwner>, NameHash, std::equal_to<>> owners_;
};

// The lines that say runs were given up at a bound: the first at once, then at most one per
// interval; the runs given up within an interval are told when it ends, with whose and which
// bound the last was. The counts of the lines add up to the runs given up. Each method gives
// the line to print now, empty for none. The caller serialises the calls.
class GivenUpLines {
public:
    using Clock = std::chrono::steady_clock;

    GivenUpLines(std::size_t bytes_limit, std::size_t user_bytes_limit, Clock::duration every = kGivenUpSaidEvery)
        : bytes_limit_(bytes_limit), user_bytes_limit_(user_bytes_limit), every_(every) {}

    // `runs` runs of `owner` given up at `bound`.
    std::string given_up(const std::string& owner, std::size_t runs, GivenUpBound bound, Clock::time_point now);
    // Those held back, once their interval is over.
    std::string due(Clock::time_point now);
    // When those held back are due; nullopt for none.
    std::optional<Clock::time_point> due_at() const;
    // Runs a process before this one gave up at a bound and had not said when it stopped, the
    // last of them `owner`'s at `bound`.
    std::string before_stop(std::size_t runs, const std::string& owner, GivenUpBound bound) const;

private:
    std::string at_bound(const std::string& owner, GivenUpBound bound) const;

    std::size_t bytes_limit_;
    std::size_t user_bytes_limit_;
    Clock::duration every_;
    std::optional<Clock::time_point> said_;
    std::size_t held_back_ = 0;
    std::string last_;  // whose and at which bound, of the last held back
};

}  // namespace zorva
