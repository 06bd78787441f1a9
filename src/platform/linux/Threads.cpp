#include "platform/Threads.hpp"

#include <pthread.h>

namespace Platform {

namespace {
constexpr std::size_t longestName = 15;
}

void nameThisThread(const std::string& name) noexcept {
    // pthread_setname_np refuses a name that is too long instead of cutting it.
    const std::string kept = name.substr(0, longestName);
    pthread_setname_np(pthread_self(), kept.c_str());
}

std::string thisThreadName() {
    char name[longestName + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return {};
    }
    return name;
}

}  // namespace Platform
