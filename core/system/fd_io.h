// Whole reads and writes of a file descriptor: a short count or an interrupt goes on where it
// stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorva {

// false with errno set (EIO for a write that takes nothing and says nothing, which would
// otherwise be tried forever).
bool write_all(int fd, std::string_view data);
// The size bytes at the offset; false at the file's end or an error.
bool read_all_at(int fd, char* data, std::size_t size, std::uint64_t offset);

}  // namespace zorva
