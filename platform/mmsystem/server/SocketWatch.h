// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Watching for the server's socket to appear. From a loss until a
// connection is ready, the folder of the socket libpulse will try is
// watched: a server that comes back is tried the moment its socket
// appears, not at the next tick of the back-off. Lock held throughout;
// what it hears comes on the pulse thread.
#include <pulse/mainloop-api.h>

#include <functional>
#include <string>

namespace zv::pulse {

// The local socket a server string names (its first unix address), or the
// per-user one libpulse looks for when none is named (PULSE_RUNTIME_PATH,
// else XDG_RUNTIME_DIR); empty when it cannot be told (a server over the
// network).
std::string SocketPath(const std::string& server);

class SocketWatch {
 public:
  // stirred: something happened in the watched folder; Appeared() tells
  // whether it was the socket.
  explicit SocketWatch(std::function<void()> stirred);
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Watches for the socket of the server PULSE_SERVER names, or of the
  // default one; a watch already on that socket is kept. What cannot be
  // watched is said once.
  void Watch(pa_mainloop_api* api);
  // Ends the watch and forgets what it saw.
  void Unwatch();
  // Drains the watch; true when the socket appeared meanwhile.
  bool Appeared();
  // Unwatch(), and lets go of the watching itself: before the loop goes.
  void Close();
  // The socket watched for.
  const std::string& Path() const { return path_; }

  // The socket appeared while a try was under way: kept for the end of
  // that try, forgotten with the watch.
  void NoteAppearedMidTry() { appearedMidTry_ = true; }
  bool TakeAppearedMidTry();

 private:
  static void OnIo(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t events, void* self);

  std::function<void()> stirred_;
  pa_mainloop_api* api_ = nullptr;  // the loop io_ is on
  int fd_ = -1;  // inotify on the socket's folder, while trying
  int wd_ = -1;
  pa_io_event* io_ = nullptr;
  std::string path_;  // the socket watched for
  bool appearedMidTry_ = false;
};

}  // namespace zv::pulse
