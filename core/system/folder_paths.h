// Folders by name: which folder a path's file lies in, and whether two names are one folder.
#pragma once

#include <string>

namespace zorva {

// The folder a path names a file of ("." for a bare name, "/" for a file of the root).
std::string folder_of(const std::string& path);

// Whether two paths name one folder: alike once "." parts, repeated and trailing slashes are
// gone, or one existing folder under two names (a link to it, say).
bool same_folder(const std::string& a, const std::string& b);

}  // namespace zorva
