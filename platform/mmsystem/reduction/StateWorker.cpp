// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateWorker.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Ledger.h"
#include "Rules.h"
#include "StateFile.h"

namespace zv::reduction::worker {

using rules::Line;

namespace {

// Jobs go through one queue to a single detached thread, which takes the state file's lock,
// applies the whole batch to one copy of the lines, writes at most once and then calls each job's
// done. While the lock is busy it tries again about every 5 ms, and jobs that ran out of patience
// are told something in the meantime. One mutex guards the queue and both counters; it is let go
// during file work and callbacks, so these may post.
struct Queued {
  Job job;
  int64_t posted = 0;
  bool decided = false;  // an end decided without the file, told already
  bool late = false;     // a beginning told it waits for the lock
  Result result;
};

struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> queue;
  uint64_t posted = 0;
  uint64_t done = 0;
};

// Each job sees what the ones before it changed, as Join puts its server's lines back into all.
// Without the lock the jobs run on no lines: results are still filled in, but nothing is written.
void Apply(file::Locked& lock, std::deque<Queued>& batch) {
  std::vector<Line> all = lock.Ok() ? lock.Read() : std::vector<Line>{};
  bool changed = false;
  bool durable = false;
  for (Queued& q : batch) {
    const Job& job = q.job;
    std::vector<Line> lines = file::Split(all, job.server);
    switch (job.kind) {
      case Job::kBegin:
        q.result.before = rules::Begin(lines, file::MineFor(job.server, job.entry));
        changed = durable = true;
        break;
      case Job::kEnd:
        if (q.decided) {
          // Decided without the file: it is told what was done.
          for (Line& l : lines)
            if (l.mine && l.entry.sink == job.entry.sink) {
              l.entry.inForce = false;
              l.entry.before = q.result.ending.volume;
            }
        } else {
          q.result.ending = rules::End(lines, job.entry, job.present ? &job.now : nullptr);
        }
        changed = true;
        break;
      case Job::kGivenBack:
        // The call stands left of the ||, so it still runs when an earlier job has set changed.
        changed = rules::MarkGivenBack(lines, job.server, job.entry) || changed;
        break;
      case Job::kForget:
        changed = rules::Forget(lines, job.server, job.entry) || changed;
        break;
      case Job::kOrphans:
        q.result.orphans = file::TakeOrphans(lines, changed);
        break;
    }
    file::Join(all, std::move(lines));
  }
  if (lock.Ok() && changed) lock.Write(all, durable);
}

void Run(Worker* w) {
  std::unique_lock guard(w->mutex);
  for (;;) {
    w->changed.wait(guard, [w] { return !w->queue.empty(); });
    std::unique_ptr<file::Locked> lock;
    for (int waited = 0;; waited += 5) {
      // Worked out anew each round, as jobs may arrive while the mutex is free.
      const bool make = std::any_of(w->queue.begin(), w->queue.end(),
                                    [](const Queued& q) { return q.job.kind == Job::kBegin; });
      guard.unlock();
      lock = std::make_unique<file::Locked>(make, 0);
      guard.lock();
      if (!lock->Busy()) break;
      lock.reset();
      // The lock is held elsewhere: an end that has waited long enough is
      // decided on what this process knows, and the file catches up.
      std::vector<Queued*> alone;
      const int64_t now = NowMs();
      for (Queued& q : w->queue)
        if (q.job.kind == Job::kEnd && !q.decided && now - q.posted >= kEndPatienceMs) {
          std::vector<Line> none;
          q.result.ending = rules::End(none, q.job.entry, q.job.present ? &q.job.now : nullptr);
          // decided keeps done from being called again after Apply; the job stays queued so that
          // the file still learns of the end.
          q.result.alone = q.decided = true;
          alone.push_back(&q);
        }
      // Copied out under the mutex and called without it: a done that posts would otherwise lock
      // up.
      std::vector<std::pair<std::function<void(const Result&)>, Result>> calls;
      for (Queued* q : alone)
        if (q->job.done) calls.emplace_back(q->job.done, q->result);
      std::vector<std::function<void()>> lates;
      for (Queued& q : w->queue)
        if (q.job.kind == Job::kBegin && !q.late && now - q.posted >= kBeginPatienceMs) {
          q.late = true;
          if (q.job.late) lates.push_back(q.job.late);
        }
      guard.unlock();
      if (waited == file::kLockWaitMs) file::LockRefused();
      for (auto& late : lates) late();
      for (auto& [call, result] : calls) call(result);
      usleep(5000);
      guard.lock();
    }
    std::deque<Queued> batch = std::move(w->queue);
    w->queue.clear();
    guard.unlock();
    Apply(*lock, batch);
    lock.reset();  // lets go of the lock before anyone is told
    for (Queued& q : batch)
      if (!q.decided && q.job.done) q.job.done(q.result);
    guard.lock();
    // Counted after the callbacks, so a Drain that returns true means they have returned too.
    w->done += batch.size();
    w->changed.notify_all();
  }
}

// Never destroyed: a way out may still post to it while the process ends.
Worker& TheWorker() {
  static Worker* worker = [] {
    auto* w = new Worker;
    std::thread(Run, w).detach();
    return w;
  }();
  return *worker;
}

}  // namespace

void Post(Job job) {
  Worker& w = TheWorker();
  std::lock_guard guard(w.mutex);
  Queued q;
  q.job = std::move(job);
  q.posted = NowMs();
  w.queue.push_back(std::move(q));
  ++w.posted;
  w.changed.notify_all();
}

// The target is fixed on entry: with 7 posted and 5 done it waits for 7, and later jobs do not
// prolong it. False when time runs out, as it must when called from a done or late callback, whose
// own job is not counted yet.
bool Drain(int timeoutMs) {
  Worker& w = TheWorker();
  std::unique_lock guard(w.mutex);
  const uint64_t target = w.posted;
  return w.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return w.done >= target; });
}

}  // namespace zv::reduction::worker
