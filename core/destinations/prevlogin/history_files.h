// The login history files: one file per user key, named by a path prefix, a hyphen and the
// key, holding one line of ASCII JSON {"<key>": {"<label>": {record}}}. Written for the
// account named by the key (with "@domain" when the event named one), group "root", 0640;
// after a restart the loader hands each file to its bare key's account with 0460.
//
// Nothing here throws: every failure is printed as the pair (label, error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/delivery.h"
#include "text/json.h"

namespace zorva::prevlogin {

inline constexpr std::string_view kFilePrefix = "prevlogin-";

// A history holds one record per label its user logged in under, of at most seven short
// texts: some 300 bytes with its label, and a real user has a few. 32 KiB is some 100 such
// labels, and writing it costs about what a real file's writing does (both are dominated by
// the sync). The user owns his file and may write it: a larger file was not written by the
// daemon and is reported and not loaded, like a file that is not JSON, rather than read
// whole; the user's next update replaces it with his new record. The daemon keeps each
// file it writes within the bound (see LoginHistory), but for a single label over it alone,
// which only an edited file brings and the next start refuses.
inline constexpr std::size_t kMaxHistoryFileSize = std::size_t{32} << 10;

// Merges the files "prevlogin-<key>" lying directly in `dir` into `history` (a JSON
// object): the member <key> replaces that key's entry whole; other members are reported
// and ignored, so one user's file cannot bring in another's history. Entries are tested
// without following links, and files opened without following them; a link, FIFO or
// device found when opening, or a file over kMaxHistoryFileSize, is reported and skipped.
// False, reported, when the folder itself cannot be read: nothing was loaded.
bool load_history_files(const std::string& dir, Json& history);

// Whether `file_path`-<key> names the files a start reads from its folder: the last part of
// `file_path` is the prefix without its hyphen.
bool names_loaded_files(const std::string& file_path);

// What reading one user's file before its first update found.
enum class FileRead {
    Absent,   // nothing stands at the path: the user's history begins now
    Merged,   // its member for the key replaced the key's entry, checked as check_history checks it
    Skipped,  // not a history the daemon wrote (a link, FIFO, device, a file over the bound or
              // not JSON, or no member for the key): reported, as a start reports it; the
              // update replaces it, as it would after a start
    Fault,    // it cannot be read now (the error in `fault`, not printed): time may fix it
};
FileRead read_history_file(const std::string& path, const std::string& own_key, Json& history, PyError& fault);

// Merges the content of the history file at `path`, named for `own_key`, into `history` as
// the loader does; reports content that is not a JSON object, and members for other keys
// once per file.
// True when the file held the member `own_key`.
bool merge_history_content(const std::string& path, const std::string& own_key, std::string_view content,
                           Json& history);

// Removes users whose entry is not a map, and labels whose record is not a map, that are
// neither "no-mandatory-label" nor four parts joined by ":", or whose counters,
// since-timestamp or last-entry-timestamp are set but no whole number (as int() reads
// them; such a record would fail every event of its label). Touches no file.
void check_history(Json& history);

// The account that a user's file is written for: `user`, or `user`@`domain` when the event
// named a domain.
std::string owner_name(const std::string& user, const std::string& domain);

// The content of `user`'s file: {user: entry}, as one line of ASCII JSON. Throws Error.
std::string history_file_text(const std::string& user, const Json& entry);

// Replaces the file `path_prefix`-`user` with `content` (history_file_text). The new
// content goes to a temporary file of the same folder first, which is handed to the account
// `owner` (group "root", 0640) and synced before it is renamed over the old file: a reader
// sees the old content or the new, whole. Without an account (nullopt) the new file takes the
// owner, group and mode of the regular file it replaces, or stays the process's, 0600, where
// there was none. When the group is unknown or the owner cannot be set, the file stays the
// process's, 0600. When the content cannot be written the old file stays as it was. Held
// for a fault that time can fix (no space or quota, the folder missing, a read-only file
// system, an I/O error), printed only when it is not the fault `faults` holds already; a
// missing folder is named with the step that makes it. Dropped, printed, for any other
// failure; Done when written.
Delivery write_history_file(const std::string& path_prefix, const std::string& user,
                            std::optional<std::uint32_t> owner, const std::string& content, FaultNotice& faults);

}  // namespace zorva::prevlogin
