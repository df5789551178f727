// SPDX-License-Identifier: GPL-3.0-or-later
// The wait before each try at a connection, from what happened and when;
// no server is needed.
#include <gtest/gtest.h>

#include <pulse/timeval.h>

#include <cstddef>
#include <vector>

#include "server/Backoff.h"

namespace zvtest {
namespace {

using zv::pulse::Backoff;

// Replays scripted histories of a connection against Backoff and compares the waits it gives. Each
// Case names a list of Steps, and the single test feeds them in order to a Backoff of its own: a
// Next step asks for a wait and checks it, the other kinds report an event at a stated time. The
// steps of a case build on one another through that one object, so their order is the scenario.
// Time comes from the table and not from a clock, so a case that spans nine seconds runs at once.
enum class Ev { Next, Restart, Appeared, TriedAtOnce, Ready, Ended, EndedMidTry };
struct Step {
  Ev ev;
  int atMs = 0;   // when it happened (its time on the monotonic clock)
  int wait = 0;   // Next: the wait it must give
};
Step Next(int wait) { return {Ev::Next, 0, wait}; }
Step At(Ev ev, int ms) { return {ev, ms}; }
constexpr Step kRestart{Ev::Restart};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Restart, then waits of 25, 50, 100, 200: 400 is next.
std::vector<Step> GrownTo400(std::vector<Step> then) {
  // These waits are checked too when the case is replayed, so a fault in the doubling shows here
  // first. They take steps 0 to 4, and the caller's own steps are numbered from 5 in a failure
  // message.
  std::vector<Step> steps{kRestart, Next(25), Next(50), Next(100), Next(200)};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

// Several cases sit on both sides of a limit. Ready at 1000 and ended at 2000 is a full second, so
// the next wait is 0; ended at 1999 is one millisecond short, so the waits go on from 25 to 50.
// After a socket tried at once at 5000, an end at 5499 still gives 10, and one at 5500 gives 25.
const std::vector<Case> kCases = {
    {"the first try is at once, then the waits double up to a second",
     {Next(0), Next(25), Next(50), Next(100), Next(200), Next(400), Next(800), Next(1000), Next(1000)}},
    {"a connection asked for starts from the shortest", {Next(0), Next(25), Next(50), kRestart, Next(25), Next(50)}},
    {"a connection that lasted a second is tried again at once",
     {kRestart, Next(25), At(Ev::Ready, 1000), At(Ev::Ended, 2000), Next(0), Next(25)}},
    {"one dropped sooner keeps the waits growing",
     {kRestart, Next(25), At(Ev::Ready, 1000), At(Ev::Ended, 1999), Next(50)}},
    {"only the connection in force counts as lasting, not the tries after it",
     {kRestart, At(Ev::Ready, 1000), At(Ev::Ended, 5000), Next(0), At(Ev::Ended, 9000), Next(25)}},
    {"a socket tried at once brings the waits down to the shortest",
     GrownTo400({At(Ev::TriedAtOnce, 5000), At(Ev::Ended, 5600), Next(25)})},
    {"refused while coming up: tried again soon, for half a second after it appeared",
     GrownTo400({At(Ev::TriedAtOnce, 5000), At(Ev::Ended, 5003), Next(10), At(Ev::Ended, 5020), Next(10),
                 At(Ev::Ended, 5499), Next(10), At(Ev::Ended, 5500), Next(25)})},
    {"a socket that appeared during a try: the next try at once",
     GrownTo400({At(Ev::Appeared, 5000), At(Ev::EndedMidTry, 5001), Next(0), Next(25)})},
    {"even long after it appeared",
     GrownTo400({At(Ev::Appeared, 5000), At(Ev::EndedMidTry, 9000), Next(0)})},
    {"an appearance alone does not start the waits afresh",
     GrownTo400({At(Ev::Appeared, 5000), At(Ev::Ended, 5600), Next(400)})},
    {"a ready connection forgets the socket's appearance",
     {kRestart, Next(25), At(Ev::TriedAtOnce, 5000), At(Ev::Ready, 5001), At(Ev::Ended, 5002), Next(25)}},
};

TEST(Backoff, WaitsBeforeEachTry) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Backoff backoff;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // The table is in milliseconds and Backoff takes microseconds: 5000 becomes 5000000. The
      // cast comes first so that the product is worked out in pa_usec_t and not in int.
      const pa_usec_t at = static_cast<pa_usec_t>(s.atMs) * PA_USEC_PER_MSEC;
      switch (s.ev) {
        case Ev::Next:
          EXPECT_EQ(backoff.Next(), s.wait) << "step " << i;
          break;
        case Ev::Restart:
          backoff.Restart();
          break;
        case Ev::Appeared:
          backoff.Appeared(at);
          break;
        case Ev::TriedAtOnce:
          backoff.TriedAtOnce(at);
          break;
        case Ev::Ready:
          backoff.Ready(at);
          break;
        case Ev::Ended:
        // Both kinds make the same call and differ in its second argument, which is true for
        // EndedMidTry.
        case Ev::EndedMidTry:
          backoff.Ended(at, s.ev == Ev::EndedMidTry);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace zvtest
