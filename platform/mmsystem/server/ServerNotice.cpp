// SPDX-License-Identifier: GPL-3.0-or-later
#include "ServerNotice.h"
// The server's own notice: a window that could not set up its devices
// (no server yet, or one without a microphone or speakers) hears when a
// connection is ready or what the server offers changes, and tries again.
#include <atomic>
#include <mutex>
#include <utility>

#include "PulseCore.h"
#include "common/ThreadRules.h"
#include "mmsystem/mmsystem.h"

namespace {

using zv::pulse::Core;
using zv::pulse::Lock;

struct Watcher {
  int listener = 0;
  HWND wnd = nullptr;
  UINT msg = 0;
};

std::mutex g_mutex;
Watcher g_watcher;

void Post() {
  // g_watcher changes only with the lock held too.
  ZV_ASSERT_LOCKED();
  if (g_watcher.wnd) PostMessage(g_watcher.wnd, g_watcher.msg, 0, 0);
}

}  // namespace

MMRESULT zv::pulse::ServerNotice::Notify(HWND hwnd, UINT uMsg) {
  ZV_ASSERT_APP_THREAD();
  Core& core = Core::Get();
  if (!core.Loop()) return MMSYSERR_NODRIVER;
  std::lock_guard guard(g_mutex);
  Lock lock;
  if (g_watcher.listener) core.RemoveConnectionListener(g_watcher.listener);
  g_watcher = Watcher{};
  if (!hwnd) return MMSYSERR_NOERROR;
  g_watcher.wnd = hwnd;
  g_watcher.msg = uMsg;
  Core::ConnectionListener l;
  l.back = &Post;
  l.topology = &Post;
  g_watcher.listener = core.AddConnectionListener(std::move(l));
  // A server that went away keeps being tried; one never reached yet is
  // tried from now on.
  if (!core.Ready()) core.KeepTrying();
  return MMSYSERR_NOERROR;
}

zv::pulse::ServerNotice& zv::pulse::TheServerNotice() {
  static auto* n = new ServerNotice;
  return *n;
}
