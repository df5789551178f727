// SPDX-License-Identifier: GPL-3.0-or-later
// Recorder command strings: a waveaudio recorder under an alias, driven by
// texts such as "RECORD mysound" (read in MciCommand.cpp, recorded in
// Recorder.cpp). Any thread may send them, one at a time.
#include "Mci.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "MciCommand.h"
#include "Recorder.h"
#include "common/ThreadRules.h"
#include "mmsystem/Tap.h"
#include "mmsystem/mmsystem.h"

namespace {

using zv::mci::Recorder;
using zv::mci::Verb;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Open recorders by lower-case alias. Never destroyed: a tick may still
// come after the static objects are gone.
std::map<std::string, std::unique_ptr<Recorder>>& Aliases() {
  static auto* aliases = new std::map<std::string, std::unique_ptr<Recorder>>;
  return *aliases;
}

std::mutex& CommandMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void Reply(LPSTR buffer, UINT length, std::string_view text) {
  if (!buffer || length == 0) return;
  size_t n = std::min<size_t>(text.size(), length - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

MCIERROR Run(std::string_view text, LPSTR reply, UINT replyLength) {
  const zv::mci::Command c = zv::mci::Parse(text);
  auto& aliases = Aliases();
  if (c.verb == Verb::kOpen) {
    if (c.error) return c.error;
    std::string key = Lower(c.alias);
    if (aliases.count(key)) return MCIERR_DUPLICATE_ALIAS;
    aliases.emplace(key, std::make_unique<Recorder>());
    return 0;
  }
  if (c.alias.empty()) return c.error;
  auto it = aliases.find(Lower(c.alias));
  if (it == aliases.end()) return MCIERR_INVALID_DEVICE_NAME;
  if (c.error) return c.error;
  Recorder& rec = *it->second;
  switch (c.verb) {
    case Verb::kSet:
      return 0;
    case Verb::kSave:
      return rec.Save(c.file);
    case Verb::kStatus:
      Reply(reply, replyLength, !rec.Recording() ? "stopped" : zv::tap::Running() ? "recording" : "not ready");
      return 0;
    case Verb::kRecord:
      return rec.StartRecording();
    case Verb::kStop:
      rec.StopRecording();
      return 0;
    default:
      // close: what was not saved is lost
      aliases.erase(it);
      return 0;
  }
}

}  // namespace

MCIERROR zv::mci::MciRecorder::SendString(LPCSTR lpstrCommand, LPSTR lpstrReturnString, UINT uReturnLength, HWND) {
  // The recorder writes to disk: never with the mainloop held.
  ZV_ASSERT_NOT_LOCKED();
  Reply(lpstrReturnString, uReturnLength, "");
  if (!lpstrCommand) return MCIERR_MISSING_COMMAND_STRING;
  std::lock_guard<std::mutex> guard(CommandMutex());
  return Run(lpstrCommand, lpstrReturnString, uReturnLength);
}

zv::mci::MciRecorder& zv::mci::TheRecorder() {
  static auto* r = new MciRecorder;
  return *r;
}
