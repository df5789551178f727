// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The wait before the next try at a connection: none right after a
// connection that lasted is lost, then growing up to the longest; short
// again while a server whose socket just appeared is coming up. Told the
// times of what happened, it keeps no clock and needs no server.
#include <pulse/sample.h>

namespace zv::pulse {

class Backoff {
 public:
  // The wait for the try being planned now; the next one waits longer.
  int Next();
  // A connection asked for anew: the waits start from the shortest.
  void Restart();
  // The server's socket appeared at now, while a try was under way.
  void Appeared(pa_usec_t now);
  // It appeared at now and is tried at once: a new server, whatever it
  // answers, is waited for from the shortest again.
  void TriedAtOnce(pa_usec_t now);
  // A connection became ready at now.
  void Ready(pa_usec_t now);
  // The connection, or the try, ended at now. appearedMidTry: the socket
  // appeared while it was under way, and the next try is made at once.
  void Ended(pa_usec_t now, bool appearedMidTry);

 private:
  int ms_ = 0;
  pa_usec_t readySince_ = 0;  // when the connection in force became ready
  pa_usec_t appearedAt_ = 0;  // when the server's socket last appeared, while trying
};

}  // namespace zv::pulse
