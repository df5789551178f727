// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/TestGuards.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/Wait.h"
#include "vcl/Forms.h"

// Two guards keep a test binary from hanging. A detached thread wakes each second and compares the
// clock with the start times in the shared watch, which the listener updates under its lock as
// tests start and end. Past a limit it prints the stacks, kills the direct children and aborts, in
// that order, since nothing can run after the abort. The other guard is a message box hook, set
// again before each test.
extern char** environ;

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

// An unset, non-numeric, zero or negative value gives the fallback, so the environment can change
// a limit but not switch it off.
int Seconds(const char* name, int fallback) {
  const char* v = getenv(name);
  const int n = v ? atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// The watchdog's state is never freed: its thread may still look at it
// while the binary's statics are being destroyed at exit.
struct Watch {
  std::mutex lock;
  std::string test;        // the test running, empty between tests
  Clock::time_point since;
  // Taken during static initialisation, so the binary's time includes what runs before the first
  // test.
  Clock::time_point start = Clock::now();
  int caseLimit = Seconds("ZV_TEST_CASE_SECONDS", 240);
  // ctest ends a binary after 600 s; this speaks before it does.
  int binaryLimit = Seconds("ZV_TEST_BINARY_SECONDS", 560);
};
Watch* const watch = new Watch;

void PrintStacks() {
  // Without this, Yama's ptrace scope keeps gdb, our child, from attaching.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The stacks go to stderr, beside the watchdog's own messages.
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  pid_t gdb = -1;
  if (posix_spawnp(&gdb, "gdb", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "zvtest: no gdb to print the stacks with\n");
  } else {
    int st;
    // Bounded to a minute, so a gdb that hangs cannot hold up the abort; EndChildren then kills it
    // with the other children.
    PollUntil([&] { return waitpid(gdb, &st, WNOHANG) != 0; }, 60000, 100);
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The test's sound servers and programs would outlive the abort.
void EndChildren() {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const std::string self = std::to_string(getpid());
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may itself hold spaces or a closing parenthesis, so fields are
    // counted from the last one: "123 (a) b) S 77" gives state S and parent 77.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) kill(pid, SIGKILL);
  }
  closedir(proc);
}

void Guard() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string stuck;
    int limit = 0;
    {
      // Held only to copy the name and limit: the slow work below runs without it.
      std::lock_guard<std::mutex> g(watch->lock);
      const auto now = Clock::now();
      if (!watch->test.empty() && now - watch->since > std::chrono::seconds(watch->caseLimit)) {
        stuck = watch->test;
        limit = watch->caseLimit;
      } else if (now - watch->start > std::chrono::seconds(watch->binaryLimit)) {
        stuck = watch->test.empty() ? std::string("(between tests)") : watch->test;
        limit = watch->binaryLimit;
      }
    }
    if (stuck.empty()) continue;
    std::fprintf(stderr, "\nzvtest: %s is still running after %d s: stuck; every thread's stack follows\n",
                 stuck.c_str(), limit);
    std::fflush(stderr);
    PrintStacks();
    EndChildren();
    std::fprintf(stderr, "zvtest: %s aborted\n", stuck.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

class Listener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> g(watch->lock);
      watch->test = std::string(info.test_suite_name()) + "." + info.name();
      watch->since = Clock::now();
    }
    // Done for each test, so a hook one test put in place does not carry over to the next.
    ExpectNoBoxes();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> g(watch->lock);
    watch->test.clear();
  }
};

}  // namespace

void AnswerUnexpectedBox(QMessageBox* box) {
  const std::string text = box->text().toStdString();
  // The text is copied first, because accept() closes the box. The failure is not fatal: the
  // test's code goes on after it.
  box->accept();
  ADD_FAILURE() << "an error box nobody expected: \"" << text << "\"";
}

void ExpectNoBoxes() {
  // Without an Application there is nothing to hook, and the call does nothing.
  if (Application) Application->OnMessageBoxShown = AnswerUnexpectedBox;
}

void InstallTestGuards() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
  std::thread(Guard).detach();
}

}  // namespace zvtest
