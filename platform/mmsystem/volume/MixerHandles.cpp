// SPDX-License-Identifier: GPL-3.0-or-later
#include "MixerHandles.h"

#include <mutex>
#include <set>

#include "server/PulseCore.h"
#include "common/ThreadRules.h"

namespace zv::mixer {

namespace {

// Keeps the set of open mixers under one mutex; a handle is the mixer's own address and counts as
// open while the set holds it. Lookup, adding and taking lock it briefly, the walk throughout.
std::mutex g_registryMutex;
std::set<Mixer*> g_mixers;

// Registry mutex held.
std::set<Mixer*>::iterator Lookup(const void* handle) {
  return g_mixers.find(static_cast<Mixer*>(const_cast<void*>(handle)));
}

}  // namespace

Mixer* Find(const void* handle) {
  ZV_ASSERT_NOT_LOCKED();
  std::lock_guard lock(g_registryMutex);
  auto it = Lookup(handle);
  return it == g_mixers.end() ? nullptr : *it;
}

void ForEachOpen(const std::function<void(Mixer*)>& f) {
  std::lock_guard registry(g_registryMutex);
  zv::pulse::Lock lock;
  // f must not call Find, AddOpen or TakeOpen: the mutex is already held here and is not
  // recursive.
  for (Mixer* m : g_mixers) f(m);
}

void AddOpen(Mixer* m) {
  std::lock_guard lock(g_registryMutex);
  g_mixers.insert(m);
}

Mixer* TakeOpen(const void* handle) {
  // Search and erase share one lock, so when two threads close the same handle, one gets the mixer
  // and the other null.
  std::lock_guard lock(g_registryMutex);
  auto it = Lookup(handle);
  if (it == g_mixers.end()) return nullptr;
  Mixer* m = *it;
  g_mixers.erase(it);
  return m;
}

}  // namespace zv::mixer
