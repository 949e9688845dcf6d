#include "support/fork_safety.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <vector>

namespace tessaly {

namespace {

// Everything here is guarded by registry_mutex, which the fork itself holds: the lists cannot be
// changing while the child is made.
std::mutex registry_mutex;
std::vector<std::mutex*> held_across;
std::vector<std::mutex*> reset_in_child;  // one entry per live UnlockedInForkedChild

void before_fork() {
    registry_mutex.lock();
    for (std::mutex* mutex : held_across) mutex->lock();
}

void after_fork_in_parent() {
    for (auto mutex = held_across.rbegin(); mutex != held_across.rend(); ++mutex) {
        (*mutex)->unlock();
    }
    registry_mutex.unlock();
}

void after_fork_in_child() {
    for (auto mutex = held_across.rbegin(); mutex != held_across.rend(); ++mutex) {
        (*mutex)->unlock();
    }
    for (std::mutex* mutex : reset_in_child) new (mutex) std::mutex();
    reset_in_child.clear();  // their owners are threads of the parent
    registry_mutex.unlock();
}

// Registered when the library loads: a registration on first use could itself be under way in
// another thread when the process forks.
[[maybe_unused]] const bool registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

void hold_across_fork(std::mutex& mutex) {
    std::lock_guard lock(registry_mutex);
    held_across.push_back(&mutex);
}

UnlockedInForkedChild::UnlockedInForkedChild(std::mutex& mutex) : mutex_(&mutex) {
    std::lock_guard lock(registry_mutex);
    reset_in_child.push_back(mutex_);
}

UnlockedInForkedChild::~UnlockedInForkedChild() {
    std::lock_guard lock(registry_mutex);
    auto entry = std::find(reset_in_child.begin(), reset_in_child.end(), mutex_);
    if (entry != reset_in_child.end()) reset_in_child.erase(entry);
}

}  // namespace tessaly
