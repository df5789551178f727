// SPDX-License-Identifier: GPL-3.0-or-later
// The socket watched for while the server is away: the one the server
// string names, or the per-user one libpulse looks for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "server/SocketWatch.h"

namespace zvtest {
namespace {

using zv::pulse::SocketPath;

// Sets (or, with null, unsets) a variable for a scope.
class EnvVar {
 public:
  // The old value is copied into a string before the variable is changed, because setenv and
  // unsetenv may invalidate what getenv returned. The name is kept as a pointer, so it must
  // outlive the object; the callers here pass literals.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would put the old value back a second time, at the end of its own scope.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  const char* server;
  const char* runtimePath;  // PULSE_RUNTIME_PATH
  const char* xdgRuntime;   // XDG_RUNTIME_DIR
  const char* socket;
};

// A path named by the server string wins over both variables, and of two named paths the first is
// taken. With no server named, a relative PULSE_RUNTIME_PATH is passed over: "relative" and "/xdg"
// give /xdg/pulse/native.
const std::vector<Case> kCases = {
    {"unix:/run/zv/a/native", "/rt", "/xdg", "/run/zv/a/native"},
    {"/run/zv/b", nullptr, nullptr, "/run/zv/b"},
    {"{0123abcd}unix:/run/zv/c/native", nullptr, nullptr, "/run/zv/c/native"},
    {"tcp:host:4713 unix:/run/zv/d/native", nullptr, nullptr, "/run/zv/d/native"},
    {"{0123abcd unix:/run/zv/e", nullptr, nullptr, "/run/zv/e"},
    {"unix:/run/zv/f /run/zv/g", nullptr, nullptr, "/run/zv/f"},
    {"tcp:localhost", "/rt", "/xdg", ""},
    {"unix:relative/native", nullptr, nullptr, ""},
    {"", "/rt", "/xdg", "/rt/native"},
    {"", "relative", "/xdg", "/xdg/pulse/native"},
    {"", nullptr, "/xdg", "/xdg/pulse/native"},
    {"", nullptr, "relative", ""},
    {"", nullptr, nullptr, ""},
};

TEST(SocketPath, NamedOrTheDefault) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("server \"") + c.server + "\", PULSE_RUNTIME_PATH " +
                 (c.runtimePath ? c.runtimePath : "unset") + ", XDG_RUNTIME_DIR " +
                 (c.xdgRuntime ? c.xdgRuntime : "unset"));
    // Both variables are set or unset for each case, so the environment the test is started from
    // has no say. The objects end with the iteration and put the old values back before the next
    // case.
    EnvVar runtime("PULSE_RUNTIME_PATH", c.runtimePath);
    EnvVar xdg("XDG_RUNTIME_DIR", c.xdgRuntime);
    EXPECT_EQ(SocketPath(c.server), c.socket);
  }
}

}  // namespace
}  // namespace zvtest
