#include "destinations/delivery.h"

#include <cerrno>

namespace zorva {

bool time_can_fix(int err) {
    return err == ENOSPC || err == EDQUOT || err == ENOENT || err == EROFS || err == EIO;
}

int error_number(const PyError& error) {
    bool os = error.type == "OSError" || error.type == "IOError";
    if (!os || error.args.size() != 2 || error.args[0].kind != PyArg::Int) return 0;
    return static_cast<int>(error.args[0].number);
}

bool FaultNotice::first(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (text == last_) return false;
    last_ = text;
    return true;
}

void FaultNotice::clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    last_.clear();
}

}  // namespace zorva
