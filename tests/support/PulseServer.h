// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private sound server for the sound tests: a null sink "speakers" as the
// default output and a microphone "mic" as the default input (by default a
// pipe source, u8, 8000 Hz, mono), fed by the test through its FIFO. Starting one points this process
// (PULSE_SERVER) at it. What the server is and how it comes up is defined
// once, in sound-server.sh beside this file, for the shell helpers too; this
// class starts, stops and signals the processes it names.
//
// Two servers speak the same protocol: PulseAudio itself, or PipeWire with
// WirePlumber and pipewire-pulse (each with its own runtime, config and
// D-Bus session). ZV_TEST_SERVER=pipewire|pulseaudio picks one (default
// pulseaudio); Options can force either. Every process started here is
// ended by its own pid.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

class PulseServer {
 public:
  enum class Kind { FromEnvironment, PulseAudio, PipeWire };
  struct Options {
    bool mic = true;          // load the pipe source
    bool micDefault = true;   // make it the default source
    Kind kind = Kind::FromEnvironment;
    // The microphone's own sample format, as pactl names it (u8, s16le,
    // float32le …), rate and channels.
    std::string micFormat = "u8";
    uint32_t micRate = 8000;
    uint32_t micChannels = 1;
    // The microphone as a device-like source instead of the pipe source: a
    // remap source over the monitor of a null sink "room", which pacat feeds
    // from the FIFO at the sink's pace. It follows the latency its clients
    // ask for, as ALSA sources do (pacat keeps 300 ms in hand, 150 ms on
    // PipeWire).
    bool micRoom = false;
  };
  PulseServer();
  explicit PulseServer(Options options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // What ZV_TEST_SERVER asks for.
  static Kind EnvironmentKind();
  Kind ServerKind() const { return kind_; }
  bool IsPipeWire() const { return kind_ == Kind::PipeWire; }
  // Known fault: on PipeWire (pipewire-pulse 0.3.65) a capture stream
  // opened while another of ours records on the same connection gets its
  // sound late or not at all. Tests that meet it skip on PipeWire while
  // this holds; ZV_TEST_KNOWN_FAULTS=run runs them all the same.
  bool SecondCaptureStreamStarves() const;

  bool Running() const { return !procs_.empty(); }
  // Returns once the server has settled: it answers, and on PipeWire the
  // graph answers too and holds the default source pipewire-pulse names.
  // False when it has not within the bound.
  bool WaitSettled(int seconds = 20) const;
  // The server constructed last, while it lives; nullptr when none. The
  // window fixtures let it settle before they build a window.
  static PulseServer* Current();
  void Stop();                       // SIGTERM and wait, every process of the server
  // Ends every process with SIGKILL, as a crash would: sockets and the
  // FIFO stay behind.
  void Kill();
  // After Stop() or Kill(): a new server on the same socket with the same
  // devices (their indexes may differ).
  void Start();
  void Restart() {
    Kill();
    Start();
  }
  // SIGSTOP / SIGCONT the server: it stays connected but answers nothing.
  void Pause();
  void Resume();
  bool Paused() const { return paused_; }
  // Makes the server drop every client connection of process pid (ours by
  // default), as the server itself would; returns how many it dropped.
  int DropClients(pid_t pid = getpid()) const;
  // The process started under name ("pulseaudio", "pipewire",
  // "pipewire-pulse" …); 0 when there is none.
  pid_t Pid(const std::string& name) const;

  const std::string& Dir() const { return dir_; }
  const std::string& ServerString() const { return server_; }

  // Runs pactl against this server; returns its standard output.
  std::string Pactl(const std::string& args) const;
  // Raw volume of the speakers' first channel (PA_VOLUME_NORM = 65536).
  uint32_t SinkVolume() const;
  // The raw volume of each channel of a sink, in its channel order; empty
  // while the server does not answer or has no such sink.
  std::vector<uint32_t> SinkChannels(const std::string& sink = "speakers") const;
  // Returns once the server reports the new volume (bounded).
  void SetSinkVolume(uint32_t raw) const;
  // Makes name the default sink and returns once the server reports it
  // (WirePlumber applies a default a moment after pactl returns).
  void SetDefaultSink(const std::string& name) const;
  // Streams recording from any source of this server (ours included).
  int SourceOutputCount() const;
  // The index pactl gives the object of a kind ("sources", "sinks",
  // "modules" …) whose name is name; empty when there is none.
  std::string IndexOf(const std::string& kind, const std::string& name) const;
  // The index of the source each recording stream records from.
  std::vector<std::string> RecordedSources() const;

  // Bytes a second of the microphone's own format.
  size_t MicBytesPerSecond() const;
  // Feeds the microphone; the FIFO stays open between writes. Never blocks
  // for good: while the server reads nothing (PipeWire's pipe source reads
  // only while someone records; a paused server) for two seconds, the rest
  // is dropped. Returns how many bytes went in.
  size_t Write(const std::vector<uint8_t>& bytes);
  // Feeds at real-time pace: chunk bytes at a time, bytesPerSecond. Gives up
  // on the rest once a chunk finds the server reading nothing (as Write).
  void WritePaced(const std::vector<uint8_t>& bytes, int bytesPerSecond = 8000, size_t chunk = 80);
  // As WritePaced at the microphone's own pace (10 ms a chunk), but on
  // PipeWire the first 256 ms go at once: its source
  // reads on its own clock and, where our writes fall behind, slips in
  // silence or later skips a fragment; a head start keeps the FIFO from
  // running dry.
  void WritePacedAhead(const std::vector<uint8_t>& bytes);

  // Ends the process started under name with SIGTERM (as a desktop's update
  // restarts a service) and starts it again as the recipe says, in the same
  // folders; returns once it is up where the recipe tells how to see that.
  void RestartProcess(const std::string& name);

 private:
  struct Process {
    std::string name;
    pid_t pid;
  };
  std::string Recipe(const std::string& step) const;
  std::string MicArgs() const;  // format=… rate=… channels=…
  pid_t Launch(const std::string& name, const std::vector<std::string>& argv);
  void Signal(int sig) const;
  std::vector<std::string> ChildEnvironment() const;

  Options options_;
  Kind kind_;
  std::string dir_;
  std::string server_;
  std::vector<Process> procs_;  // in start order
  std::vector<std::string> serverEnv_;  // NAME=VALUE set, NAME unset for the server's processes
  int fifo_ = -1;
  bool paused_ = false;
};

// Runs a shell-free command (argv) and returns its standard output.
std::string RunCapture(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace zvtest
