// One program run as its EXECVE records give it: the records' arguments read in order, an
// argument the kernel wrote in parts put together, the command line kept within its bounds,
// and the event it reports. ExecveRuns holds the runs; this is one run on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classification/execve_owners.h"
#include "classification/execve_runs.h"

namespace zorva {

namespace execve {

// One "name=value" of an EXECVE record: argc, a whole argument "aN", the written length of a
// long one "aN_len", or one of its parts "aN[k]".
struct Token {
    enum Kind { Argc, Whole, Length, Part } kind = Whole;
    std::int64_t index = 0;
    std::int64_t part = 0;
    std::string_view value;
    bool quoted = false;
};

// A decimal of at most 18 digits; nullopt for anything else.
std::optional<std::int64_t> decimal(std::string_view text);
// The tokens after the record's id: "name=value" separated by blanks, a value quoted whole
// ("..." holds no blank or quote: the kernel writes such an argument in hexadecimal) or bare.
// Reading stops at a 0x1d (auditd's enrichment); false at a word it does not know the form of.
bool record_tokens(std::string_view body, std::vector<Token>& out);
// The bytes in upper-case hexadecimal, as the kernel writes them.
std::string to_hex(std::string_view bytes);

}  // namespace execve

// The written length of an argument whose first part was lost.
constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

struct ExecveRun {
    using Token = execve::Token;

    std::string id;  // node and stamp
    std::string node;
    std::string seconds;
    std::int64_t stamp = -1;  // the seconds as a number; -1: unreadable, never found stale
    std::string argc_text;
    std::int64_t argc = 0;
    std::string program;
    // The joined arguments: the first kCommandLineHead bytes, then the last ones (at most a
    // quarter more than kCommandLineTail before they are trimmed), and how long they are in all.
    std::string head;
    std::string tail;
    std::uint64_t shown = 0;
    std::int64_t next = 0;  // the argument expected next
    // The long argument being read: its written length, what of it was read, whether it is in
    // hexadecimal, a digit of a byte split between two parts, its bytes and those past the
    // argument limit.
    bool in_parts = false;
    std::int64_t next_part = 0;
    std::uint64_t written = 0;
    std::uint64_t written_read = 0;
    bool hex = false;
    int nibble = -1;
    std::string arg;
    std::uint64_t arg_dropped = 0;

    std::uint64_t raw = 0;       // bytes of its records as read
    std::size_t weight = 0;      // as counted against the bound
    std::uint64_t age = 0;       // order of arrival
    std::uint64_t given_up = 0;  // order of giving up; 0 while it may still complete
    std::optional<GivenUpBound> unsaid;  // given up at that bound, and no line told it yet
    std::multimap<std::int64_t, ExecveRun*>::iterator in_node;
    bool listed_in_node = false;
    std::string owner_key;  // run_owner()
    ExecveOwner* owner = nullptr;
    std::map<std::uint64_t, ExecveRun*>::iterator in_owner;
    bool journaled = true;  // every record it took is in the journal

    // run_owner_user() of owner_key, "?" where no SYSCALL record named one.
    std::string_view owner_user() const { return std::string_view(owner_key).substr(node.size()); }

    // A run whose first records never reached the parser (lost with a process that could not
    // keep them, or written before syslog-ng began to read): it begins with the first argument
    // its records hold, or what is left of it, and its CWD, PATH and PROCTITLE records tell
    // what they can.
    bool orphan = false;
    std::int64_t first = -1;  // that argument; -1 until its first record is taken
    std::string cwd;
    std::string path;   // the PATH record of item 0: the program run
    std::string title;  // the PROCTITLE record: the command line's first bytes

    // Takes the record's tokens in order. false: they do not continue the run (a record lost).
    bool apply(const std::vector<Token>& tokens);
    // Whether the record's first argument token lies before what the run expects: a record
    // read again (a second parser of the same records, a reload's replay, syslog-ng reading
    // again what it had not acknowledged before a crash).
    bool already_read(const std::vector<Token>& tokens) const;
    bool complete() const { return !orphan && !in_parts && next >= argc; }
    // Its event: the first record's values and the arguments as far as they came.
    RunReport report() const;
    // The memory it takes.
    std::size_t bytes() const;

private:
    // One argument as it is shown: the program, or one more of the command line.
    void emit(std::string_view shown_argument);
    void append_line(std::string_view piece);
    // A whole argument, decoded as syslog-ng's audit parser decodes one.
    void whole(const Token& t);
    // An argument in parts: its written length, then each part, whose bytes are kept up to the
    // argument limit.
    void begin_parts(const Token& t);
    void part(const Token& t);
    void keep(std::string_view bytes);
    // The kernel wrote it in hexadecimal for its length alone, so its bytes are shown as they
    // would be were it short, whatever it holds: as text, or, when they are no UTF-8, in
    // hexadecimal as syslog-ng leaves such a short one.
    void close_parts();
};

}  // namespace zorva
