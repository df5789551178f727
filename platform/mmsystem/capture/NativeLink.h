// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which protocol capture goes through. On PipeWire, capture goes through
// PipeWire's own protocol when its instance is the one behind our pulse
// server; the pulse protocol stays for everything else, and for capture
// where that instance cannot be reached. The link follows the connection:
// made when the server tells of itself, dropped when it is lost, made again
// when PipeWire alone dropped us. The connection's topology listeners hear
// when it settles or changes.
#include <memory>

#include "PipeWireCapture.h"

namespace zv::capture {

class NativeLink {
 public:
  // Starts following the connection on first use. Lock held.
  static NativeLink& Get();

  // Known whether capture goes through PipeWire's own protocol (at once on
  // PulseAudio). Lock held.
  bool Settled() const;
  // The link to capture through; null when capture uses the pulse
  // protocol. Lock held.
  pipewire::Link* Ready() const;

  NativeLink(const NativeLink&) = delete;
  NativeLink& operator=(const NativeLink&) = delete;

 private:
  NativeLink();
  ~NativeLink();
  void OnServer();
  void Start();
  void Drop();
  void OnChanged();
  static void OnCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);

  int listener_ = 0;
  std::unique_ptr<pipewire::Link> link_;
  bool settled_ = false;
  bool wasReady_ = false;
  pa_time_event* check_ = nullptr;
};

}  // namespace zv::capture
