#pragma once
// A private PulseAudio server for the sound tests: a null sink "speakers"
// as the default output and a pipe source "mic" (u8, 8000 Hz, mono) as the
// default input, fed by the test through its FIFO. Starting one points this
// process (PULSE_SERVER) at it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

class PulseServer {
 public:
  struct Options {
    bool mic = true;          // load the pipe source
    bool micDefault = true;   // make it the default source
  };
  PulseServer();
  explicit PulseServer(Options options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool Running() const { return pid_ > 0; }
  void Stop();                       // SIGTERM and wait
  const std::string& Dir() const { return dir_; }
  const std::string& ServerString() const { return server_; }

  // Runs pactl against this server; returns its standard output.
  std::string Pactl(const std::string& args) const;
  // Raw volume of the speakers' first channel (PA_VOLUME_NORM = 65536).
  uint32_t SinkVolume() const;
  void SetSinkVolume(uint32_t raw) const;
  // Streams recording from any source of this server (ours included).
  int SourceOutputCount() const;

  // Feeds the microphone; the FIFO stays open between writes.
  void Write(const std::vector<uint8_t>& bytes);
  // Feeds at real-time pace: chunk bytes at a time, bytesPerSecond.
  void WritePaced(const std::vector<uint8_t>& bytes, int bytesPerSecond = 8000, size_t chunk = 80);

 private:
  Options options_;
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
  int fifo_ = -1;
};

// Runs a shell-free command (argv) and returns its standard output.
std::string RunCapture(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace zvtest
