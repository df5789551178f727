// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One pulse thread and one server connection, shared by every service
// of the multimedia layer. All pa_* calls on the context happen with the
// mainloop lock held; callbacks run on the pulse thread with it held.
//
// The connection heals by itself: when the server goes away or drops us,
// the services hear "lost", the core tries again with a bounded back-off,
// and once a new connection is ready they hear "back" and rebuild what
// they had on it. Nothing of an old connection (indexes, streams) is valid
// on the next one; Generation() tells them apart.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PulseLoop.h"

namespace zv::pulse {

class Core {
 public:
  static Core& Get();

  // Connects on first use, and again after the connection failed. Bounded;
  // false when no server answers. Takes the lock itself: call without it.
  bool Connect();
  // Lock held: without a connection, makes sure one is being tried.
  void KeepTrying();
  // Lock held: our connection names a default that is not there; a
  // connection of a moment asks the server (ours may not have been told).
  void CheckDefaults();

  // Null when the pulse thread could not be started.
  pulse::Loop* Loop() const { return loop_.get(); }
  // The following need the lock.
  pa_context* Context() const { return context_; }
  bool Ready() const;
  // Counts connections made ready; 0 before the first.
  uint32_t Generation() const { return generation_; }
  // Waits until pred() holds, the connection fails or timeoutMs pass;
  // returns pred(). Never call it from the pulse thread.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 2000);
  // Waits for an operation to finish (bounded) and releases it. False when
  // op is null, the connection failed or time ran out. Wakes by itself when
  // the operation ends: its callback need not signal.
  bool Await(pa_operation* op, int timeoutMs = 2000);
  // From callbacks: wakes every waiter.
  void Signal();

  // A one-shot timer on the pulse thread, ms from now; free it with
  // Loop()->Api()->time_free unless it has fired. Lock held.
  pa_time_event* Timer(int ms, pa_time_event_cb_t cb, void* userdata);
  // The address of the server connected to; empty when none. Lock held.
  std::string ServerAddress() const;

  // What the server's events keep current: its sources and defaults. Known
  // once the first answers after a connection have come in.
  bool TopologyKnown() const { return sourcesKnown_ && serverKnown_; }
  // Waits (bounded) until TopologyKnown(). Lock held, not the pulse thread.
  bool WaitForTopology(int timeoutMs = 2000);
  // Capture sources that are not monitors of an output, in server order.
  std::vector<std::string> CaptureSources() const;
  // The server's default source, or the first capture source when the
  // default is a monitor (metering our own speakers would feed back).
  // Empty when there is none.
  std::string DefaultCaptureSource() const { return PickCaptureSource({}); }
  // As above, but a monitor default keeps us on current when current is
  // still there and is no monitor.
  std::string PickCaptureSource(const std::string& current) const;
  const std::string& DefaultSink() const { return defaultSink_; }
  // The server is PipeWire's pulse server; known with the topology.
  bool PipeWire() const { return pipeWire_; }
  // The server's cookie (PipeWire's own on PipeWire); known with the
  // topology.
  uint32_t Cookie() const { return cookie_; }
  // The server's own name for itself; known with the topology.
  const std::string& ServerName() const { return serverName_; }
  // The channels of a known source; false when it is not known.
  bool SourceChannelMap(const std::string& name, pa_channel_map* map) const;

  // Listeners run on the pulse thread with the lock held. Register and
  // remove them with the lock held.
  using EventFn = std::function<void(pa_subscription_event_type_t type, uint32_t index)>;
  int AddEventListener(EventFn fn);
  void RemoveEventListener(int id);
  // lost: the connection broke (once per outage); back: a new one is ready
  // and its topology known; topology: sources or defaults changed; server:
  // the server told of itself (its name and cookie are known from here on).
  struct ConnectionListener {
    std::function<void()> lost;
    std::function<void()> back;
    std::function<void()> topology;
    std::function<void()> server;
  };
  int AddConnectionListener(ConnectionListener l);
  void RemoveConnectionListener(int id);
  // Tells the listeners that what they see of the server changed: for a
  // service that adds to it (the capture's own link to PipeWire). Lock held.
  void TopologyChanged();

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

 private:
  struct Source {
    std::string name;
    bool monitor = false;
    pa_channel_map channels{};
  };
  Core();
  ~Core();
  static void OnState(pa_context* c, void* self);
  static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
  static void OnReconnectTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
  static void OnRecheckTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
  static void OnProbeState(pa_context* c, void* self);
  static void OnProbeInfo(pa_context* c, const pa_server_info* info, void* self);
  static void OnSocketWatch(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t events, void* self);
  static void OnSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self);
  static void OnServerInfo(pa_context* c, const pa_server_info* info, void* self);
  void StartConnect();
  void ScheduleReconnect();
  void CancelReconnect();
  // From a loss until a connection is ready, the folder of the server's
  // socket is watched: a server that comes back is tried the moment its
  // socket appears. Lock held.
  void WatchSocket();
  void UnwatchSocket();
  // Drains the watch; true when the socket appeared meanwhile.
  bool SocketAppeared();
  // A try now, for a server whose socket just appeared.
  void TryAtOnce();
  void ScheduleRecheck();
  void CancelRecheck();
  void StartProbe();
  void DropProbe();
  bool TakeDefaults(const pa_server_info* info, bool fromProbe);
  // A one-shot timer on the pulse thread, ms from now.
  pa_time_event* After(int ms, pa_time_event_cb_t cb);
  void Cancel(pa_time_event*& timer);
  void DropContext();
  void Lost();
  void RequestTopology();
  // Takes one source from an answer; false at the answer's end.
  bool LearnSource(const pa_source_info* info, int eol);
  template <class F>
  void ForEachConnectionListener(F f);

  std::unique_ptr<pulse::Loop> loop_;
  pa_context* context_ = nullptr;
  bool lostNotified_ = true;   // no connection is in force
  bool everReady_ = false;
  uint32_t generation_ = 0;
  pa_time_event* reconnect_ = nullptr;
  pa_time_event* recheck_ = nullptr;  // the next probe
  int recheckMs_;
  pa_context* probe_ = nullptr;  // a second connection that asks for the defaults
  bool pipeWire_ = false;        // the server is PipeWire's: a probe keeps watch
  // The wait before the next try: none right after a connection that
  // lasted is lost, then growing up to the longest.
  int backoffMs_;
  pa_usec_t readySince_ = 0;  // when the connection in force became ready
  pa_usec_t appearedAt_ = 0;  // when the server's socket last appeared, while trying
  std::string server_;  // PULSE_SERVER when connected
  int watchFd_ = -1;    // inotify on the socket's folder, while trying
  int watchWd_ = -1;
  pa_io_event* watchIo_ = nullptr;
  std::string watchedPath_;  // the socket watched for
  bool appearedMidTry_ = false;  // it appeared while a try was under way

  uint32_t cookie_ = 0;  // the pulse server's, PipeWire's own on PipeWire
  std::string serverName_;

  std::map<uint32_t, Source> sources_;
  std::string defaultSource_;
  std::string defaultSink_;
  bool sourceProbed_ = false;  // the default was found by the probe
  bool sinkProbed_ = false;
  bool sourcesKnown_ = false;
  bool serverKnown_ = false;
  bool backPending_ = false;  // "back" waits for the topology

  int nextId_ = 1;
  std::map<int, EventFn> eventListeners_;
  std::map<int, ConnectionListener> connectionListeners_;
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
