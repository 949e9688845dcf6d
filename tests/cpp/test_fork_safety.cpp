// fork() while another thread holds one of the core's locks: the child can still use what the
// lock guards. Each case forks and checks the child's exit status; a hung child is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fork_safety.h"
#include "support/once_cell.h"

namespace tessaly {
namespace {

// Runs `check` in a child of fork() and returns whether it returned true before `seconds`.
bool true_in_forked_child(const std::function<bool()>& check, int seconds = 20) {
    const pid_t child = fork();
    if (child == 0) _exit(check() ? 0 : 1);
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

TEST(ForkSafety, AChildForkedDuringAOnceOnlyBuildBuildsTheValueItself) {
    OnceCell<int> cell;
    std::atomic<bool> building{false};
    std::thread builder([&] {
        cell.get_or_build([&] {
            building = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 1;
        });
    });
    while (!building) std::this_thread::yield();
    EXPECT_TRUE(true_in_forked_child([&] { return cell.get_or_build([] { return 2; }) == 2; }));
    builder.join();
    EXPECT_EQ(cell.get(), 1);
}

TEST(ForkSafety, AMutexHeldAcrossForkIsFreeInTheChild) {
    static std::mutex mutex;
    hold_across_fork(mutex);
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        std::lock_guard lock(mutex);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (!holding) std::this_thread::yield();
    EXPECT_TRUE(true_in_forked_child([] { return mutex.try_lock(); }));
    holder.join();
}

}  // namespace
}  // namespace tessaly
