// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One run of the program itself, as a user runs it: offscreen, in a folder
// of its own (or the one given), with the state folder given and every zv
// category on; its standard error is kept, each line led (timed) by the
// monotonic time in seconds, to be set beside what a test saw. Needs
// ZV_PROGRAM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/Wait.h"

namespace zvtest {

class Program {
 public:
  explicit Program(const std::string& stateHome, const std::string& cwd = {}, bool timed = false) {
    err_ = cwd_.path().toStdString() + "/stderr";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (!s.starts_with("XDG_STATE_HOME=") && !s.starts_with("QT_QPA_PLATFORM=") &&
          !s.starts_with("QT_LOGGING_RULES=") && !s.starts_with("QT_MESSAGE_PATTERN="))
        env.push_back(s);
    }
    env.push_back("XDG_STATE_HOME=" + stateHome);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // What it decided, for a failure to show.
    env.push_back("QT_LOGGING_RULES=zv.*=true");
    if (timed) env.push_back("QT_MESSAGE_PATTERN=%{time boot} %{if-category}%{category}: %{endif}%{message}");
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string dir = cwd.empty() ? cwd_.path().toStdString() : cwd;
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(ZV_PROGRAM), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, ZV_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }
  // Waits (bounded) for the process to end and reaps it.
  bool Ended(int timeoutMs = 10000) {
    if (!PollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeoutMs)) return false;
    pid_ = 0;
    return true;
  }
  bool End(int sig) {
    Signal(sig);
    return Ended();
  }
  std::string Stderr() const {
    std::ifstream in(err_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Said(const std::string& what) const { return Stderr().find(what) != std::string::npos; }
  // Lines of standard error that tell the state cannot be kept.
  int StateLines() const { return static_cast<int>(Lines("cannot keep the volume's state").size()); }
  // The lines that hold what, each with its time (monotonic ms; timed).
  std::vector<std::pair<int64_t, std::string>> Lines(const std::string& what) const {
    std::vector<std::pair<int64_t, std::string>> found;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      if (line.find(what) == std::string::npos) continue;
      found.emplace_back(static_cast<int64_t>(std::atof(line.c_str()) * 1000), line);
    }
    return found;
  }

 private:
  QTemporaryDir cwd_;
  std::string err_;
  pid_t pid_ = 0;
};

// The same, each line led by its time.
class TimedProgram : public Program {
 public:
  explicit TimedProgram(const std::string& stateHome) : Program(stateHome, {}, true) {}
};

}  // namespace zvtest
