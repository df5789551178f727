// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A test that runs far past any test's time is stuck: the watchdog prints
// every thread's stack (through gdb, when the machine has it) and aborts,
// so that the run says where instead of sitting out ctest's timeout.
// ZV_TEST_WATCHDOG sets the bound in seconds (0: off).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace zvtest {

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  static void Install() {
    const char* v = std::getenv("ZV_TEST_WATCHDOG");
    const int seconds = v ? std::atoi(v) : 240;
    if (seconds <= 0) return;
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(seconds));
  }

 private:
  explicit Watchdog(int seconds) : bound_(seconds) {
    // gdb, our child, may look at us.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::thread([this] { Watch(); }).detach();
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(m_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + bound_;
    running_ = true;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(m_);
    running_ = false;
    cv_.notify_all();
  }
  void Watch() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!running_) {
        cv_.wait(lock);
        continue;
      }
      const auto deadline = deadline_;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && running_ && deadline_ == deadline) break;
    }
    std::fprintf(stderr, "\n%s still runs after %lld s: stuck. Its threads:\n", name_.c_str(),
                 static_cast<long long>(bound_.count()));
    char command[128];
    std::snprintf(command, sizeof command, "gdb -p %d -batch -ex 'thread apply all bt' 1>&2 2>/dev/null",
                  static_cast<int>(getpid()));
    if (std::system(command) != 0) std::fprintf(stderr, "(gdb could not show them)\n");
    std::abort();
  }

  const std::chrono::seconds bound_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_{};
  bool running_ = false;
};

}  // namespace zvtest
