#include "base/thread_name.h"

#include <pthread.h>

#include <array>

namespace qr {

namespace {
constexpr std::size_t kMaxName = 15;  // TASK_COMM_LEN less the terminator
}

void setThreadName(std::string_view name) {
    std::string cut(name.substr(0, kMaxName));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string threadName() {
    std::array<char, kMaxName + 1> buf{};
    if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) {
        return {};
    }
    return buf.data();
}

}  // namespace qr
