// SPDX-License-Identifier: GPL-3.0-or-later
#include "ThreadRules.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zv::rules {

namespace {
// Runs the checks behind the ZV_ASSERT macros: a kept rule returns silently, a broken one prints
// its place to stderr and aborts; the watched loop is atomic because checks may run on one thread
// while another sets it.
std::atomic<const WatchedLock*> g_loop{nullptr};

[[noreturn]] void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "zvukolov: thread rule broken at %s:%d: %s\n", file, line, what);
  std::abort();
}
}  // namespace

void WatchLock(const WatchedLock* loop) { g_loop = loop; }

void Locked(bool held, const char* file, int line) {
  const WatchedLock* loop = g_loop;
  // Without a pulse thread nothing runs beside the caller.
  if (!loop) return;
  // Held() answers for the calling thread, so with held false a lock that another thread holds
  // passes.
  if (loop->Held() != held) Broken(held ? "needs the mainloop lock" : "must not hold the mainloop lock", file, line);
}

void AppThread(const char* file, int line) {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() != app->thread()) Broken("belongs to the application's thread", file, line);
}

// A mutex locked by another thread fails too, since its recorded owner must be the caller.
void Holds(const Mutex& m, const char* file, int line) {
  if (!m.HeldHere()) Broken("needs the capture's data lock", file, line);
}

}  // namespace zv::rules
