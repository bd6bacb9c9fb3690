// The debug file of destinations in debug mode: one per process, appended line by line,
// never through a symbolic link, and rolled over so it cannot fill the disk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zorva {

class DebugLog {
public:
    // The process's debug log, opened on the path of the first successful call; later
    // calls return it whatever path they name. Throws zorva::Error (the failed open).
    static std::shared_ptr<DebugLog> open_shared(const std::string& path);

    DebugLog(std::string path, std::size_t max_bytes, int backups);  // throws zorva::Error
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Appends the record and a line end as one write; failures go to standard error.
    void write(std::string_view record);
    const std::string& path() const { return path_; }

private:
    void open_file();
    void roll_over();

    std::string path_;
    std::size_t max_bytes_;
    int backups_;
    int fd_ = -1;
    std::size_t size_ = 0;
    struct Lock;
    std::unique_ptr<Lock> lock_;
};

}  // namespace zorva
