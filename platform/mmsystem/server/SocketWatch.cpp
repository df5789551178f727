// SPDX-License-Identifier: GPL-3.0-or-later
#include "SocketWatch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/Log.h"

namespace zv::pulse {

// Only absolute paths count: a relative PULSE_RUNTIME_PATH falls through to XDG_RUNTIME_DIR.
// "tcp:host {id}unix:/tmp/native" gives "/tmp/native": the first word has no leading slash, and
// the second loses its braces, then the five characters of "unix:".
std::string SocketPath(const std::string& server) {
  if (server.empty()) {
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    if (runtime && *runtime == '/') return std::string(runtime) + "/native";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return std::string(xdg) + "/pulse/native";
    return {};
  }
  std::istringstream words(server);
  for (std::string w; words >> w;) {
    if (w.front() == '{') {  // {machine-id}address
      const size_t close = w.find('}');
      if (close == std::string::npos) continue;
      w.erase(0, close + 1);
    }
    if (w.starts_with("unix:")) w.erase(0, 5);
    if (!w.empty() && w.front() == '/') return w;
  }
  return {};
}

SocketWatch::SocketWatch(std::function<void()> stirred) : stirred_(std::move(stirred)) {}

void SocketWatch::Watch(pa_mainloop_api* api) {
  const char* env = std::getenv("PULSE_SERVER");
  const std::string path = SocketPath(env ? env : "");
  // The path alone is not enough: wd_ is -1 after a failed attempt or once the folder went, and
  // the watch must then be added again.
  if (wd_ >= 0 && path == path_) return;
  const bool toldBefore = path == path_;  // a folder that could not be watched, tried again
  // Comes before path_ changes, so events queued for the old folder are drained and cannot be
  // matched against the new name.
  Unwatch();
  path_ = path;
  if (path.empty()) return;
  if (fd_ < 0) {
    // Nonblocking, because Appeared() reads until nothing is left and would otherwise hang there
    // with the lock held.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      if (!toldBefore)
        qCInfo(lcPulse) << "cannot watch for the server's socket:" << std::strerror(error) << "- tries on a timer only";
      return;
    }
    api_ = api;
    io_ = api->io_new(api, fd_, PA_IO_EVENT_INPUT, &SocketWatch::OnIo, this);
  }
  const size_t slash = path.rfind('/');
  // The folder is watched because the socket may not exist yet. "/run/pulse/native" gives
  // "/run/pulse"; for "/native" the cut would be empty, hence "/".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  wd_ = inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd_ < 0) {
    const int error = errno;
    if (!toldBefore)
      qCInfo(lcPulse) << "cannot watch" << folder.c_str() << "for the server's socket:" << std::strerror(error)
                      << "- tries on a timer only";
    return;
  }
  qCInfo(lcPulse) << "watching for" << path.c_str() << "to appear";
}

void SocketWatch::Unwatch() {
  if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
  // Cleared before the drain, so that neither leftover events nor an overflow count as an
  // appearance.
  wd_ = -1;
  appearedMidTry_ = false;
  Appeared();  // what is left of the watch is stale
}

bool SocketWatch::Appeared() {
  if (fd_ < 0) return false;
  const std::string name = path_.substr(path_.rfind('/') + 1);
  bool appeared = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (wd_ >= 0 && ev->wd == wd_) {
        if (ev->len && name == ev->name) appeared = true;
        // The next Watch() sees -1 and gets past its early return even for the same path.
        if (ev->mask & IN_IGNORED) wd_ = -1;  // the folder went: watched again at the next wait
      }
      // Events were lost: the socket may be among them.
      if ((ev->mask & IN_Q_OVERFLOW) && wd_ >= 0) appeared = true;
      // Records vary in length: ev->len counts the name and its padding after the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return appeared;
}

void SocketWatch::Close() {
  Unwatch();
  // Freed before the descriptor is closed, so the loop never polls a closed one.
  if (io_) api_->io_free(io_);
  io_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SocketWatch::TakeAppearedMidTry() { return std::exchange(appearedMidTry_, false); }

// Reads nothing itself: the descriptor stays readable, and the loop keeps calling, until
// Appeared() drains it.
void SocketWatch::OnIo(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
  static_cast<SocketWatch*>(self)->stirred_();
}

}  // namespace zv::pulse
