// Recorder command strings: a waveaudio recorder under an alias, driven by
// texts such as "RECORD mysound". The sound goes straight from a pulse record
// stream into a hidden WAV file in the current folder; "save" renames that
// file to the requested name, so nothing of a recording is held in memory and
// a reader never sees a half-written file under the saved name.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "PulseCore.h"
#include "mmsystem.h"

namespace {

using zv::pulse::Core;
using zv::pulse::Lock;

constexpr uint32_t kRate = 8000;
// 32 ms of sound per fragment: the recording ends close to the stop, and
// the recorder wakes half as often as the level meter does.
constexpr uint32_t kFragmentBytes = 256;
constexpr int kStartTimeoutMs = 2000;
constexpr unsigned char kSilence = 128;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool Is(std::string_view word, std::string_view keyword) { return Lower(word) == keyword; }

// Splits a command into words, remembering where each starts so that a file
// name can be taken as the raw rest of the text.
struct Words {
  std::string_view text;
  std::vector<std::string_view> list;
  std::vector<size_t> starts;

  explicit Words(std::string_view t) : text(t) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && IsBlank(text[i])) ++i;
      if (i == text.size()) break;
      size_t start = i;
      while (i < text.size() && !IsBlank(text[i])) ++i;
      list.push_back(text.substr(start, i - start));
      starts.push_back(start);
    }
  }
  size_t size() const { return list.size(); }
  std::string_view operator[](size_t i) const { return list[i]; }
  // The text from word i to the end, trailing blanks dropped.
  std::string_view RestFrom(size_t i) const {
    if (i >= list.size()) return {};
    std::string_view rest = text.substr(starts[i]);
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    return rest;
  }
};

// A plain decimal number that fits 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The current folder, so that a hidden file made there can be found again
// whatever the current folder is later.
std::string CurrentFolder() {
  std::vector<char> buf(256);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a new hidden file in folder; returns its descriptor and path.
int CreateHidden(const std::string& folder, std::string* path) {
  static std::mt19937 random{std::random_device{}()};
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".zvukolov-rec-";
    for (int i = 0; i < 8; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
    name += ".wav";
    std::string full = folder.empty() ? name : folder + "/" + name;
    int fd = open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *path = full;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

SF_INFO WaveFormat() {
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  return info;
}

class Recorder {
 public:
  ~Recorder() {
    StopRecording();
    Discard();
  }

  bool Recording() const { return stream_ != nullptr; }
  // Recording was asked for but the stream has broken down (server gone).
  bool Broken() {
    if (!stream_) return false;
    Lock lock;
    return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }

  MCIERROR StartRecording() {
    if (stream_ && !Broken()) return 0;
    if (stream_) StopRecording();  // the server dropped it: start a new one
    if (!OpenFile()) return MCIERR_FILE_WRITE;
    Core& core = Core::Get();
    if (!core.Connect()) return Fail(MCIERR_HARDWARE);
    Lock lock;
    if (!core.Ready()) return Fail(MCIERR_HARDWARE);
    std::string source = core.DefaultCaptureSource();
    if (source.empty()) return Fail(MCIERR_DEVICE_NOT_READY);
    pa_sample_spec sampleSpec{PA_SAMPLE_U8, kRate, 1};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    stream_ = pa_stream_new(core.Context(), "recorder", &sampleSpec, &map);
    if (!stream_) return Fail(MCIERR_HARDWARE);
    pa_stream_set_state_callback(stream_, &Recorder::OnState, nullptr);
    pa_stream_set_read_callback(stream_, &Recorder::OnRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      DetachStream();
      return Fail(MCIERR_HARDWARE);
    }
    pa_stream* s = stream_;
    core.WaitFor(
        [s] {
          pa_stream_state_t st = pa_stream_get_state(s);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        kStartTimeoutMs);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      DetachStream();
      return Fail(MCIERR_DEVICE_NOT_READY);
    }
    return 0;
  }

  // Ends the stream, keeps what it already delivered and finishes the file.
  void StopRecording() {
    if (stream_) {
      Lock lock;
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) Drain(stream_);
      DetachStream();
    }
    CloseFile();
  }

  MCIERROR Save(const std::string& name) {
    StopRecording();
    if (temp_.empty()) {
      // Nothing recorded yet: an empty recording is still a valid file.
      if (!OpenFile()) return MCIERR_FILE_WRITE;
      CloseFile();
    }
    if (writeFailed_) return MCIERR_FILE_WRITE;
    if (rename(temp_.c_str(), name.c_str()) == 0) {
      temp_.clear();
      return 0;
    }
    if (errno != EXDEV) return MCIERR_FILE_NOT_SAVED;
    return CopyAcross(name);
  }

  // Deletes what was not saved.
  void Discard() {
    CloseFile();
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
    writeFailed_ = false;
  }

 private:
  // A refused start: finish what the file holds so it can still be saved.
  MCIERROR Fail(MCIERROR code) {
    CloseFile();
    return code;
  }

  bool OpenFile() {
    if (file_) return true;
    if (temp_.empty()) {
      int fd = CreateHidden(CurrentFolder(), &temp_);
      if (fd < 0) return false;
      SF_INFO info = WaveFormat();
      file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (!file_) {
        close(fd);
        unlink(temp_.c_str());
        temp_.clear();
        return false;
      }
      return true;
    }
    // Recording again after a stop: go on at the end of the same file.
    SF_INFO info{};
    file_ = sf_open(temp_.c_str(), SFM_RDWR, &info);
    if (!file_) return false;
    sf_seek(file_, 0, SEEK_END);
    return true;
  }

  void CloseFile() {
    if (!file_) return;
    if (sf_close(file_) != 0) writeFailed_ = true;
    file_ = nullptr;
  }

  // The saved name lies on another file system: copy next to it under a
  // hidden name, then rename, so the name never shows a partial file.
  MCIERROR CopyAcross(const std::string& name) {
    std::string tmp;
    int out = CreateHidden(FolderOf(name), &tmp);
    if (out < 0) return MCIERR_FILE_NOT_SAVED;
    int in = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buf[65536];
    while (ok) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        ok = errno == EINTR;
        continue;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        done += w;
      }
    }
    if (in >= 0) close(in);
    ok = close(out) == 0 && ok && rename(tmp.c_str(), name.c_str()) == 0;
    if (!ok) {
      unlink(tmp.c_str());
      return MCIERR_FILE_WRITE;
    }
    unlink(temp_.c_str());
    temp_.clear();
    return 0;
  }

  // Needs the lock. After this no callback of the stream runs again.
  void DetachStream() {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Writes every fragment the stream holds; runs with the lock held.
  void Drain(pa_stream* s) {
    for (;;) {
      size_t readable = pa_stream_readable_size(s);
      if (readable == static_cast<size_t>(-1) || readable == 0) return;
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) Write(data, n);
      else WriteSilence(n);  // a hole in the stream
      pa_stream_drop(s);
    }
  }

  void Write(const void* data, size_t n) {
    if (!file_ || writeFailed_) return;
    auto count = static_cast<sf_count_t>(n);
    if (sf_write_raw(file_, data, count) != count) writeFailed_ = true;
  }

  void WriteSilence(size_t n) {
    static const std::vector<unsigned char> silence(1024, kSilence);
    while (n > 0) {
      size_t part = std::min(n, silence.size());
      Write(silence.data(), part);
      n -= part;
    }
  }

  static void OnRead(pa_stream* s, size_t, void* self) { static_cast<Recorder*>(self)->Drain(s); }
  static void OnState(pa_stream*, void*) { Core::Get().Signal(); }

  pa_stream* stream_ = nullptr;
  SNDFILE* file_ = nullptr;  // open only while recording
  std::string temp_;         // the hidden file holding the unsaved sound
  bool writeFailed_ = false;
};

// Open recorders by lower-case alias. Never destroyed: at exit the pulse
// connection may already be gone.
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

MCIERROR Open(const Words& w) {
  if (w.size() < 2) return MCIERR_MISSING_PARAMETER;
  if (!Is(w[1], "new")) return MCIERR_UNSUPPORTED_FUNCTION;
  std::optional<std::string> type, alias;
  for (size_t i = 2; i < w.size(); i += 2) {
    if (!Is(w[i], "type") && !Is(w[i], "alias")) return MCIERR_UNRECOGNIZED_KEYWORD;
    if (i + 1 >= w.size()) return MCIERR_MISSING_PARAMETER;
    (Is(w[i], "type") ? type : alias) = std::string(w[i + 1]);
  }
  if (!type || !alias) return MCIERR_MISSING_PARAMETER;
  if (!Is(*type, "waveaudio")) return MCIERR_UNSUPPORTED_FUNCTION;
  auto& aliases = Aliases();
  std::string key = Lower(*alias);
  if (aliases.count(key)) return MCIERR_DUPLICATE_ALIAS;
  aliases.emplace(key, std::make_unique<Recorder>());
  return 0;
}

// Only the one format we record is accepted; each item may come once or not
// at all, in any order.
MCIERROR Set(const Words& w) {
  if (w.size() < 3) return MCIERR_MISSING_PARAMETER;
  for (size_t i = 2; i < w.size();) {
    if (Is(w[i], "time")) {
      if (i + 1 >= w.size()) return MCIERR_MISSING_PARAMETER;
      if (!Is(w[i + 1], "format")) return MCIERR_UNRECOGNIZED_KEYWORD;
      if (i + 2 >= w.size()) return MCIERR_MISSING_PARAMETER;
      if (!Is(w[i + 2], "ms") && !Is(w[i + 2], "milliseconds")) return MCIERR_UNSUPPORTED_FUNCTION;
      i += 3;
      continue;
    }
    uint32_t wanted;
    if (Is(w[i], "bitspersample")) wanted = 8;
    else if (Is(w[i], "channels")) wanted = 1;
    else if (Is(w[i], "samplespersec") || Is(w[i], "bytespersec")) wanted = kRate;
    else return MCIERR_UNRECOGNIZED_KEYWORD;
    if (i + 1 >= w.size()) return MCIERR_MISSING_PARAMETER;
    std::optional<uint32_t> value = ParseNumber(w[i + 1]);
    if (!value) return MCIERR_BAD_INTEGER;
    if (*value != wanted) return MCIERR_UNSUPPORTED_FUNCTION;
    i += 2;
  }
  return 0;
}

// "save X name": the name is the raw rest of the text; in double quotes it
// may begin or end with blanks.
MCIERROR Save(const Words& w, Recorder& rec) {
  std::string_view rest = w.RestFrom(2);
  if (!rest.empty() && rest.front() == '"') {
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return MCIERR_MISSING_PARAMETER;
    for (size_t i = close + 1; i < rest.size(); ++i)
      if (!IsBlank(rest[i])) return MCIERR_UNRECOGNIZED_KEYWORD;
    rest = rest.substr(1, close - 1);
  }
  if (rest.empty()) return MCIERR_MISSING_PARAMETER;
  return rec.Save(std::string(rest));
}

MCIERROR Run(std::string_view text, LPSTR reply, UINT replyLength) {
  Words w(text);
  if (w.size() == 0) return MCIERR_MISSING_COMMAND_STRING;
  std::string verb = Lower(w[0]);
  if (verb == "open") return Open(w);
  bool known = verb == "set" || verb == "record" || verb == "stop" || verb == "save" || verb == "close" ||
               verb == "status";
  if (!known) return MCIERR_UNRECOGNIZED_COMMAND;
  if (w.size() < 2) return MCIERR_MISSING_PARAMETER;
  auto& aliases = Aliases();
  auto it = aliases.find(Lower(w[1]));
  if (it == aliases.end()) return MCIERR_INVALID_DEVICE_NAME;
  Recorder& rec = *it->second;

  if (verb == "set") return Set(w);
  if (verb == "save") return Save(w, rec);
  if (verb == "status") {
    if (w.size() < 3) return MCIERR_MISSING_PARAMETER;
    if (w.size() > 3 || !Is(w[2], "mode")) return MCIERR_UNRECOGNIZED_KEYWORD;
    Reply(reply, replyLength, rec.Broken() ? "not ready" : rec.Recording() ? "recording" : "stopped");
    return 0;
  }
  if (w.size() > 2) return MCIERR_UNRECOGNIZED_KEYWORD;
  if (verb == "record") return rec.StartRecording();
  if (verb == "stop") {
    rec.StopRecording();
    return 0;
  }
  // close: what was not saved is lost
  aliases.erase(it);
  return 0;
}

}  // namespace

MCIERROR mciSendStringA(LPCSTR lpstrCommand, LPSTR lpstrReturnString, UINT uReturnLength, HWND) {
  Reply(lpstrReturnString, uReturnLength, "");
  if (!lpstrCommand) return MCIERR_MISSING_COMMAND_STRING;
  std::lock_guard<std::mutex> guard(CommandMutex());
  return Run(lpstrCommand, lpstrReturnString, uReturnLength);
}
