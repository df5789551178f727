#pragma once
// One threaded mainloop and one server connection, shared by every service
// of the multimedia layer. All pa_* calls on the context happen with the
// mainloop lock held; callbacks run on the pulse thread with it held.
#include <pulse/pulseaudio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zv::pulse {

class Core {
 public:
  static Core& Get();

  // Connects on first use, and again after the connection failed. Bounded;
  // false when no server answers. Takes the lock itself: call without it.
  bool Connect();

  pa_threaded_mainloop* Loop() const { return loop_; }
  // The following need the lock.
  pa_context* Context() const { return context_; }
  bool Ready() const;
  // Waits until pred() holds, the connection fails or timeoutMs pass;
  // returns pred(). Never call it from the pulse thread.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 2000);
  // Waits for an operation to finish (bounded) and releases it. False when
  // op is null, the connection failed or time ran out. Wakes by itself when
  // the operation ends: its callback need not signal.
  bool Await(pa_operation* op, int timeoutMs = 2000);
  // From callbacks: wakes every waiter.
  void Signal();

  // Capture sources that are not monitors of an output, in server order.
  std::vector<std::string> CaptureSources();
  // The server's default source, or the first capture source when the
  // default is a monitor (metering our own speakers would feed back).
  // Empty when there is none.
  std::string DefaultCaptureSource();

  // Listeners run on the pulse thread with the lock held. Register and
  // remove them with the lock held.
  using EventFn = std::function<void(pa_subscription_event_type_t type, uint32_t index)>;
  int AddEventListener(EventFn fn);
  void RemoveEventListener(int id);
  int AddFailureListener(std::function<void()> fn);
  void RemoveFailureListener(int id);

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

 private:
  Core();
  ~Core();
  static void OnState(pa_context* c, void* self);
  static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
  void DropContext();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool failedNotified_ = false;
  std::string server_;  // PULSE_SERVER when connected
  int nextId_ = 1;
  std::map<int, EventFn> eventListeners_;
  std::map<int, std::function<void()>> failureListeners_;
};

// Holds the mainloop lock; a no-op on the pulse thread itself.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bool locked_;
};

}  // namespace zv::pulse
