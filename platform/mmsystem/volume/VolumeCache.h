// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The live copy of every output's volume that one open mixer keeps: the
// server's sinks, kept current from its subscription events, so that a read
// never asks the server; our own writes go into the copy at once. The
// window is told when the value of the volume control, or the sink behind
// it, changes.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "reduction/Ledger.h"
#include "mmsystem/mmsystem.h"

namespace zv::mixer {

// The one control of the one line: the master volume, 0..65535.
constexpr DWORD kVolumeControlID = 1;

// The server's scale has 100 % at PA_VOLUME_NORM (65536), ours at 65535.
uint32_t VolumeToValue(uint32_t volume);
uint32_t ValueToVolume(uint32_t value);

struct Sink {
  uint32_t index = PA_INVALID_INDEX;
  pa_cvolume volume{};
  std::string description;
  uint64_t writtenAt = 0;  // sequence number of our last write to it
};

// One volume write still unanswered.
struct SentWrite {
  uint64_t sequence = 0;
  std::string sink;
  pa_cvolume volume{};
};

struct Mixer;

// What the cache tells whoever drives the mixer's reductions
// (ReductionDriver.h), with the mainloop lock held. Any may be null.
struct CacheHooks {
  // The server told us of a sink; appeared: it was not there before on
  // this connection.
  void (*sinkSeen)(Mixer* m, const std::string& name, bool appeared) = nullptr;
  // The connection broke; the cache has forgotten its sinks and writes.
  void (*connectionLost)(Mixer* m) = nullptr;
  // The server answered one of our volume writes.
  void (*writeAnswered)(Mixer* m, const SentWrite& write, bool success) = nullptr;
};

// One open mixer. Everything but wnd belongs to the pulse thread and is
// touched only with the mainloop lock held.
struct Mixer {
  HWND wnd = nullptr;
  int events = 0;
  int connection = 0;
  bool connected = false;
  bool listed = false;      // the sink list of this connection has come in
  uint32_t generation = 0;  // the connection the state belongs to
  std::map<std::string, Sink> sinks;
  std::string server;  // the address of the server the sinks are on
  // What the window was last told, so that only news is posted.
  bool announced = false;
  std::string announcedSink;
  uint32_t announcedValue = 0;
  uint32_t announcedGeneration = 0;
  // The volume writes still unanswered, oldest first: the server answers
  // in the order sent.
  std::deque<SentWrite> writes;
  // Requests are answered in the order sent: the sequence numbers of the
  // sink queries still unanswered, oldest first, tell an answer that was
  // asked before our last write (and so is older than it) from a fresh one.
  uint64_t sequence = 0;
  std::deque<uint64_t> queries;
  uintptr_t serial = 0;
  void* Tag() const { return reinterpret_cast<void*>(serial); }
  CacheHooks hooks;

  // The reduction driver's: what our reductions did to the sinks, and what
  // is still to undo.
  zv::reduction::Ledger ledger;
  pa_time_event* settle = nullptr;
  pa_time_event* holdOver = nullptr;  // ends the wait for the input's verdict at start
  // A crash must find a reduction's line on disk before its lowered volume
  // reaches the server: the window's lowering waits (on the file's thread,
  // never the window's) until the line is written, or until the file's
  // lock proves held elsewhere.
  uint64_t recording = 0;  // the reduction whose line is on its way; 0: none
  bool lowerKept = false;
  pa_cvolume lowerVolume{};
};

// All of these need the mainloop lock (the pulse thread has it).

// Starts keeping m's sinks current; StopWatch ends it, after which no
// callback reaches m.
void Watch(Mixer* m);
void StopWatch(Mixer* m);
// The open mixer an answer from the server is for; null once it is closed.
Mixer* Watching(void* tag);
// The sink the volume control stands for now; null while unknown.
const Sink* DefaultSink(const Mixer* m);
// A sink of the connection in force; null while away or not yet listed.
const Sink* SinkNamed(const Mixer* m, const std::string& name);
// Posts a notice when the control's value or the sink behind it changed,
// or the connection is a new one.
void Evaluate(Mixer* m);
// Sends channel volumes to a sink without waiting; the copy takes them at
// once. Returns the write's sequence number, 0 when it could not be sent.
uint64_t SendVolume(Mixer* m, const std::string& sink, const pa_cvolume& volume);

// One value for all channels: the loudest, as a volume knob shows it.
uint32_t ValueOf(const pa_cvolume& v);
// Channel volumes as the server counts them (65536 is 100 %), for messages.
std::string Text(const pa_cvolume& v);

}  // namespace zv::mixer
