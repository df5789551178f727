// SPDX-License-Identifier: GPL-3.0-or-later
#include "NativeLink.h"

#include <pulse/mainloop-api.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/Log.h"
#include "common/ThreadRules.h"
#include "server/PulseCore.h"
#include "server/PulseLoop.h"

namespace zv::capture {

using pulse::Core;

NativeLink& NativeLink::Get() {
  ZV_ASSERT_LOCKED();
  // Made after the core, so gone before it: the link leaves the loop first.
  static NativeLink link;
  return link;
}

NativeLink::NativeLink() {
  Core& core = Core::Get();
  Core::ConnectionListener l;
  l.server = [this] { OnServer(); };
  l.lost = [this] { Drop(); };
  listener_ = core.AddConnectionListener(std::move(l));
  // The server may have told of itself before capture was first used.
  if (core.Ready() && core.TopologyKnown()) OnServer();
}

NativeLink::~NativeLink() {
  Core& core = Core::Get();
  if (!core.Loop()) return;
  pulse::Lock lock;
  core.RemoveConnectionListener(listener_);
  Drop();
}

bool NativeLink::Settled() const { return !Core::Get().PipeWire() || settled_; }

pipewire::Link* NativeLink::Ready() const {
  return link_ && link_->GetState() == pipewire::Link::State::Ready ? link_.get() : nullptr;
}

void NativeLink::OnServer() {
  Core& core = Core::Get();
  if (core.PipeWire() && !link_ && !settled_) Start();
  if (!core.PipeWire() && !settled_) {
    settled_ = true;  // once a connection
    qCInfo(lcPulse) << "capture through the pulse protocol: the server is"
                    << (core.ServerName().empty() ? "not PipeWire" : core.ServerName().c_str());
  }
}

void NativeLink::Start() {
  // ZV_CAPTURE=pulse keeps capture on the pulse protocol (to compare the two).
  const char* forced = std::getenv("ZV_CAPTURE");
  if (forced && std::strcmp(forced, "pulse") == 0) {
    qCInfo(lcPulse) << "capture through the pulse protocol: ZV_CAPTURE=pulse";
    settled_ = true;
    return;
  }
  settled_ = false;
  Core& core = Core::Get();
  link_ = std::make_unique<pipewire::Link>(*core.Loop(), core.Cookie(), [this] { OnChanged(); });
  if (link_->GetState() == pipewire::Link::State::Failed) {
    qCInfo(lcPulse) << "capture through the pulse protocol: PipeWire cannot be reached";
    link_.reset();
    settled_ = true;
  }
}

void NativeLink::Drop() {
  if (check_) Core::Get().Loop()->Api()->time_free(check_);
  check_ = nullptr;
  link_.reset();
  settled_ = false;
  wasReady_ = false;
}

// Inside PipeWire's callbacks: the link is looked at on the next pass.
void NativeLink::OnChanged() {
  Core::Get().Signal();
  if (!check_) check_ = Core::Get().Timer(0, &NativeLink::OnCheck, this);
}

void NativeLink::OnCheck(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* link = static_cast<NativeLink*>(self);
  api->time_free(e);
  link->check_ = nullptr;
  if (!link->link_) return;
  Core& core = Core::Get();
  switch (link->link_->GetState()) {
    case pipewire::Link::State::Connecting:
      return;
    case pipewire::Link::State::Ready:
      if (link->settled_) return;
      link->settled_ = true;
      link->wasReady_ = true;
      qCInfo(lcPulse) << "capture through PipeWire's own protocol, on the instance behind the pulse server";
      break;
    case pipewire::Link::State::Failed: {
      // A link that worked is made again (PipeWire dropped us, not the pulse
      // server); one that never did leaves capture to the pulse protocol.
      const bool again = link->wasReady_ && core.Ready();
      qCInfo(lcPulse) << (again ? "PipeWire's own connection lost: connecting again"
                                : "capture through the pulse protocol: the PipeWire reached is another one, or none");
      link->Drop();
      if (again) link->Start();
      else link->settled_ = true;
      break;
    }
  }
  core.Signal();
  core.TopologyChanged();
}

}  // namespace zv::capture
