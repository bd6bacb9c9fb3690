/*
 * Compares folder names lexically first, and falls back to stat identity only when the texts
 * differ.
 */
#include "system/folder_paths.h"

#include <sys/stat.h>

#include <filesystem>

namespace zorva {

namespace {

// "a/./b//" becomes "a/b": lexically_normal leaves "a/b/", and the loop then drops the trailing
// slash while keeping a lone "/".
std::string plain(const std::string& path) {
    std::string p = std::filesystem::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_folder(const std::string& a, const std::string& b) {
    if (plain(a) == plain(b)) return true;
    struct stat sa{}, sb{};
    // Both names must stat and the first must be a directory; the same device and inode then mean
    // one folder.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace zorva
