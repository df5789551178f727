// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One waveaudio recording: the blocks the window hands back to the capture,
// exactly and in order, written through a small buffer into a file of the
// recordings folder that has no name; a save writes its header and links it
// under the name asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mmsystem/mmsystem.h"

namespace zv::mci {

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // What was not saved is lost.
  ~Recorder();

  bool Recording() const { return recording_; }
  // Records the blocks the window hands back from now on, into the same
  // file as before a stop.
  MCIERROR StartRecording();
  void StopRecording();
  // 0: the file holds the whole recording. MCIERR_FILE_WRITE: it holds
  // what could be written before the folder refused more. Any other code:
  // no file was made and the recording is kept for another try.
  MCIERROR Save(const std::string& name);

 private:
  // False with the reason in why.
  bool OpenFile(std::string* why);
  int HiddenDir() const;
  void Forget();
  // The feed: runs on the thread that handles the blocks.
  void Take(const uint8_t* data, size_t n);
  void Flush();
  bool CopyAcross(const std::string& name);

  int fd_ = -1;
  std::string hidden_;  // the stand-in's path; empty for an unnamed file
  int hiddenDir_ = -1;  // the folder the stand-in's path starts from
  uint64_t bytes_ = 0;  // sound bytes in the file
  std::vector<uint8_t> pending_;
  bool writeFailed_ = false;
  bool recording_ = false;
};

}  // namespace zv::mci
