/*
 * Turns syslog-ng include names into lists of files and reads those files within a size bound.
 * include() searches each folder of a colon-separated path, or takes an absolute name as it is. An
 * existing folder yields its eligible files and an existing file yields itself; anything else is
 * globbed. read() resolves a link at the path, opens only a regular file and rejects text over
 * kMaxFileBytes, reporting failures in error with nullopt.
 */
#include "system/syslog_ng_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/error.h"
#include "system/regular_file.h"

namespace zorva {

namespace {

std::vector<std::string> split_path(const std::string& include_path) {
    std::vector<std::string> dirs;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = include_path.find(':', start);
        // Empty parts are kept: "a::b" gives "a", "" and "b", and the empty part joins to a path
        // under the root.
        dirs.push_back(include_path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return dirs;
        start = end + 1;
    }
}

// g_build_filename's joining: one separator between the parts.
std::string joined(std::string dir, const std::string& name) {
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    // Leading slashes of the name are dropped, so joined("/etc/", "/x.conf") is "/etc/x.conf".
    std::size_t skip = name.find_first_not_of('/');
    return dir + "/" + (skip == std::string::npos ? std::string() : name.substr(skip));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// An include folder's files: names of letters, digits, '_', '-' and '.' that do not begin with
// a dot, no folder, sorted by their bytes.
std::optional<std::vector<std::string>> folder_files(const std::string& folder, std::string& error) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        error = "cannot open the folder " + escaped_name(folder) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> files;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        bool plain = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.';
        });
        if (!plain) continue;
        std::string path = joined(folder, std::string(name));
        struct stat st{};
        // stat follows links, so a link to a file counts, while a broken link or a link to a
        // folder is skipped.
        if (stat(path.c_str(), &st) < 0 || S_ISDIR(st.st_mode)) continue;
        files.push_back(std::move(path));
    }
    closedir(dir);
    // Sorted in byte order, so "B.conf" comes before "a.conf".
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::optional<std::vector<std::string>> SyslogNgFiles::include(const std::string& name, const std::string& include_path,
                                                               std::string& error) {
    bool absolute = !name.empty() && name[0] == '/';
    // An absolute name or an empty include path leaves no folders to search, so the name is
    // checked as it stands.
    std::vector<std::string> dirs = absolute || include_path.empty() ? std::vector<std::string>{} : split_path(include_path);
    std::string found;
    if (dirs.empty()) {
        if (exists(name)) found = name;
    } else {
        for (const std::string& dir : dirs)
            if (std::string full = joined(dir, name); exists(full)) {
                found = full;
                break;
            }
    }
    struct stat st{};
    // A name that access found but stat cannot read (removed in between, say) falls through to the
    // pattern lookup.
    if (!found.empty() && stat(found.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return folder_files(found, error);
        return std::vector<std::string>{found};
    }
    // A pattern, looked up in each folder of the path; the matches of all of them in one
    // order. A name without a wildcard stands for itself (and then cannot be read).
    std::vector<std::string> files;
    std::vector<std::string> patterns;
    if (dirs.empty())
        patterns.push_back(name);
    else
        for (const std::string& dir : dirs) patterns.push_back(joined(dir, name));
    for (const std::string& pattern : patterns) {
        glob_t matches{};
        // GLOB_NOMAGIC returns a pattern without wildcards as itself even when nothing matches.
        // The callback ignores ENOENT, but any other error aborts the glob, and that folder then
        // adds nothing.
        int r = glob(pattern.c_str(), GLOB_NOMAGIC, [](const char*, int e) { return e == ENOENT ? 0 : -1; }, &matches);
        if (r == 0)
            for (std::size_t i = 0; i < matches.gl_pathc; ++i) files.emplace_back(matches.gl_pathv[i]);
        globfree(&matches);
    }
    // Matches from all folders are sorted together, so the order of the path's folders is not
    // kept.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<std::string> SyslogNgFiles::read(const std::string& path, std::string& error) {
    std::string target = path;
    struct stat st{};
    // Only a link at the path itself is resolved here; RegularFile then opens the resolved target
    // with O_NOFOLLOW.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (!realpath(path.c_str(), resolved)) {
            error = python_str(with_filename_shown(PyError::os(errno, "IOError", path)));
            return std::nullopt;
        }
        target = resolved;
    }
    std::string text;
    try {
        RegularFile file(target, O_RDONLY, 0, false);
        text = file.read_at_most(kMaxFileBytes, target);
    } catch (const Error& e) {
        error = python_str(with_filename_shown(e.value()));
        return std::nullopt;
    }
    // read_at_most returns at most one byte past the bound, so any longer text means the file
    // exceeds it.
    if (text.size() > kMaxFileBytes) {
        error = "larger than " + std::to_string(kMaxFileBytes) + " bytes: no syslog-ng configuration file";
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> SyslogNgFiles::environment(const std::string& name) {
    // An unset variable gives nullopt, while one set to empty text gives an empty string.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

}  // namespace zorva
