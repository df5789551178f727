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
//
// The core keeps the connection, its states, its listeners and the waits
// on it; the back-off (Backoff), the watch for the server's socket
// (SocketWatch), what the server told (Topology) and the defaults probe
// (DefaultsProbe) are its parts. Other rooms include PulseCore.h.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Backoff.h"
#include "DefaultsProbe.h"
#include "PulseLoop.h"
#include "SocketWatch.h"
#include "Topology.h"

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
  bool TopologyKnown() const { return topology_.Known(); }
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
  const std::string& DefaultSink() const { return topology_.DefaultSink(); }
  // The server is PipeWire's pulse server; known with the topology.
  bool PipeWire() const { return topology_.PipeWire(); }
  // The server's cookie (PipeWire's own on PipeWire); known with the
  // topology.
  uint32_t Cookie() const { return topology_.Cookie(); }
  // The server's own name for itself; known with the topology.
  const std::string& ServerName() const { return topology_.ServerName(); }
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
  Core();
  ~Core();
  static void OnState(pa_context* c, void* self);
  static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
  static void OnReconnectTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
  static void OnSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self);
  static void OnServerInfo(pa_context* c, const pa_server_info* info, void* self);
  void StartConnect();
  void ScheduleReconnect();
  void CancelReconnect();
  // Something happened where the server's socket is watched for.
  void OnSocketStirred();
  // A try now, for a server whose socket just appeared.
  void TryAtOnce();
  // Takes the defaults from our connection's answer or a probe's, and
  // plans the next probe; true when a default changed.
  bool TakeDefaults(const pa_server_info& info, bool fromProbe);
  // A one-shot timer on the pulse thread, ms from now.
  pa_time_event* After(int ms, pa_time_event_cb_t cb);
  void DropContext();
  void Lost();
  void RequestTopology();
  template <class F>
  void ForEachConnectionListener(F f);

  std::unique_ptr<pulse::Loop> loop_;
  pa_context* context_ = nullptr;
  bool lostNotified_ = true;   // no connection is in force
  bool everReady_ = false;
  uint32_t generation_ = 0;
  pa_time_event* reconnect_ = nullptr;
  Backoff backoff_;
  std::string server_;  // PULSE_SERVER when connected
  SocketWatch watch_;   // while trying
  DefaultsProbe probe_;
  Topology topology_;
  bool backPending_ = false;  // "back" waits for the topology

  int nextId_ = 1;
  std::map<int, EventFn> eventListeners_;
  std::map<int, ConnectionListener> connectionListeners_;
};

}  // namespace zv::pulse
