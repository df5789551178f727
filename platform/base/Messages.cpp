// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// Window handles here are numbers that a mutex-guarded map ties to Qt objects. A message posted to
// one, from whichever thread, becomes a queued event, and its handler runs later in the event loop
// of the thread that allocated the handle.
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent : public QEvent {
 public:
  explicit MessageEvent(const TMessage& m) : QEvent(kMessageEvent), msg(m) {}
  TMessage msg;
};

class Receiver : public QObject {
 public:
  explicit Receiver(std::function<void(TMessage&)> h) : handler(std::move(h)) {}
  bool event(QEvent* e) override {
    if (e->type() != kMessageEvent) return QObject::event(e);
    if (alive && handler) {
      // The handler gets a copy: what it writes there is dropped on return.
      TMessage m = static_cast<MessageEvent*>(e)->msg;
      handler(m);
    }
    return true;
  }
  std::function<void(TMessage&)> handler;
  bool alive = true;
};

std::mutex g_mutex;
// A receiver is deleted only after it has left this map, so a pointer
// found under the mutex is alive.
std::unordered_map<uintptr_t, Receiver*> g_windows;
uintptr_t g_next = 0x100;

}  // namespace

HWND AllocateHWnd(std::function<void(TMessage&)> handler) {
  auto* r = new Receiver(std::move(handler));
  std::lock_guard lock(g_mutex);
  // Numbers go up from 0x100 and a freed one is not handed out again, so a stale handle finds no
  // entry instead of another's window.
  uintptr_t id = g_next++;
  g_windows[id] = r;
  return reinterpret_cast<HWND>(id);
}

void DeallocateHWnd(HWND wnd) {
  Receiver* r = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(wnd));
    if (it == g_windows.end()) return;
    r = it->second;
    g_windows.erase(it);
  }
  if (r) {
    // Events already queued may arrive before the deferred delete; this flag has them swallowed.
    r->alive = false;
    r->deleteLater();
  }
}

bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(g_mutex);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(wnd));
  if (it == g_windows.end()) return false;
  // Still under the lock, so the receiver cannot be removed between lookup and post; Qt owns the
  // event from here.
  QCoreApplication::postEvent(it->second, new MessageEvent(TMessage{msg, wParam, lParam, 0}));
  return true;
}
