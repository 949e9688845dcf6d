// A child of fork() has only the thread that forked: a mutex that another thread held at that
// moment stays locked in the child forever. These keep the core's own locks usable in a child.
#pragma once

#include <mutex>

namespace tessaly {

// Makes fork() wait while another thread holds `mutex`: it is taken before the fork and released
// on both sides after it. For process-wide mutexes that are held briefly; `mutex` must live for
// the rest of the process. Registering the same mutex twice is a mistake.
void hold_across_fork(std::mutex& mutex);

// While it lives, a fork() re-creates `mutex` unlocked in the child, because the thread that may
// hold it does not exist there. Put it around the time a thread may hold a mutex for long (a
// once-only build), taken before the mutex is locked and ended after it is unlocked.
class UnlockedInForkedChild {
  public:
    explicit UnlockedInForkedChild(std::mutex& mutex);
    ~UnlockedInForkedChild();
    UnlockedInForkedChild(const UnlockedInForkedChild&) = delete;
    UnlockedInForkedChild& operator=(const UnlockedInForkedChild&) = delete;

  private:
    std::mutex* mutex_;
};

}  // namespace tessaly
