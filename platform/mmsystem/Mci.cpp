// SPDX-License-Identifier: GPL-3.0-or-later
// Recorder command strings: a waveaudio recorder under an alias, driven by
// texts such as "RECORD mysound". It records the capture that the wave-input
// layer runs: exactly the blocks the window handles, in order. The sound
// goes through a small buffer into a file in the recordings folder that has
// no name; "save" writes its header and links it under the requested name,
// so only complete files ever appear, and an existing name is never replaced.
// The recordings folder is a path: the current folder's when the program
// started, found again by that path at each record and save.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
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

#include "CaptureTap.h"
#include "mmsystem.h"

namespace {

constexpr uint32_t kRate = 8000;
constexpr size_t kHeaderBytes = 44;
// Four blocks: one write about every half second.
constexpr size_t kBufferBytes = 4096;
constexpr std::string_view kHiddenPrefix = ".zvukolov-rec-";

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

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsHiddenName(const char* name) {
  const std::string_view n(name);
  return n.starts_with(kHiddenPrefix) && n.ends_with(".wav");
}

// Our hidden files that no running recorder holds locked: left by a process
// that was killed.
void RemoveLeftovers(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (!IsHiddenName(e->d_name)) continue;
    const std::string path = folder + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
  closedir(dir);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The recordings folder. A directory handle would keep pointing at a folder
// that was deleted, or at one that another disk now covers: the folder is
// found again by its path, and the current folder follows it, so that every
// relative name (the program's file names) means the folder at that path.
class Folder {
 public:
  Folder() { TakeCurrent(); }

  // False when nothing is at the folder's path. On success the current
  // folder is the recordings folder.
  bool Find() {
    struct stat here{}, last{};
    // The program went to another folder itself: that one is meant now.
    if (fd_ < 0 || stat(".", &here) != 0 || fstat(fd_, &last) != 0 || !SameFile(here, last)) TakeCurrent();
    if (path_.empty()) return true;  // no path known: the current folder as it is
    const int fd = open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat there{};
    if (fstat(fd, &there) != 0 || ((stat(".", &here) != 0 || !SameFile(here, there)) && fchdir(fd) != 0)) {
      close(fd);
      return false;
    }
    Hold(fd);
    return true;
  }

 private:
  void TakeCurrent() {
    char path[PATH_MAX];
    if (!getcwd(path, sizeof path)) return;  // gone or unreachable: keep the path we had
    const int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    path_ = path;
    Hold(fd);
  }
  void Hold(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

  std::string path_;
  // The folder last found. Held open so that its inode number cannot pass
  // to another folder while we compare by it.
  int fd_ = -1;
};

// Never destroyed, like the aliases; made at load, while the current folder
// is still the one the program was started in.
Folder& RecordingsFolder() {
  static auto* folder = new Folder;
  return *folder;
}
[[maybe_unused]] const bool kFolderSeenAtStart = (RecordingsFolder(), true);

// A file in folder that has no name until it is linked. Where the file
// system cannot make one, a hidden, locked file stands in: *hidden gets its
// path.
int CreateUnnamed(const std::string& folder, std::string* hidden) {
  hidden->clear();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  RemoveLeftovers(folder);
  static std::mt19937 random{std::random_device{}()};
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(kHiddenPrefix);
    for (int i = 0; i < 8; ++i) name += kDigits[random() % (sizeof kDigits - 1)];
    name += ".wav";
    const std::string full = folder + "/" + name;
    fd = open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      flock(fd, LOCK_EX);
      *hidden = full;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives the file its name; never replaces one that exists. A stand-in's
// path is taken from dir.
bool LinkAs(int fd, int dir, const std::string& hidden, const std::string& name) {
  if (!hidden.empty()) return linkat(dir, hidden.c_str(), AT_FDCWD, name.c_str(), 0) == 0;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The canonical 44-byte header of 8-bit mono PCM holding `bytes` of sound.
std::array<uint8_t, kHeaderBytes> WaveHeader(uint32_t bytes) {
  std::array<uint8_t, kHeaderBytes> h{};
  const uint32_t padded = bytes + (bytes & 1);
  std::memcpy(h.data(), "RIFF", 4);
  Put32(h.data() + 4, 36 + padded);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  Put32(h.data() + 16, 16);
  Put16(h.data() + 20, 1);  // PCM
  Put16(h.data() + 22, 1);  // mono
  Put32(h.data() + 24, kRate);
  Put32(h.data() + 28, kRate);  // bytes a second
  Put16(h.data() + 32, 1);      // block align
  Put16(h.data() + 34, 8);      // bits
  std::memcpy(h.data() + 36, "data", 4);
  Put32(h.data() + 40, bytes);
  return h;
}

bool WriteAll(int fd, const uint8_t* data, size_t n, off_t at, size_t* written) {
  *written = 0;
  while (*written < n) {
    ssize_t w = pwrite(fd, data + *written, n - *written, at + static_cast<off_t>(*written));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    *written += static_cast<size_t>(w);
  }
  return true;
}

class Recorder {
 public:
  ~Recorder() {
    StopRecording();
    Discard();
  }

  bool Recording() const { return recording_; }

  // Records the blocks the window hands back from now on, into the same
  // file as before a stop.
  MCIERROR StartRecording() {
    if (recording_) return 0;
    if (!zv::capture::Running()) return MCIERR_DEVICE_NOT_READY;
    if (fd_ < 0 && !OpenFile()) return MCIERR_FILE_WRITE;
    recording_ = true;
    zv::capture::SetFeed([this](const uint8_t* data, size_t n) { Take(data, n); });
    return 0;
  }

  void StopRecording() {
    if (!recording_) return;
    zv::capture::SetFeed({});
    recording_ = false;
    Flush();
  }

  // 0: the file holds the whole recording. MCIERR_FILE_WRITE: it holds
  // what could be written before the folder refused more. Any other code:
  // no file was made and the recording is kept for another try.
  MCIERROR Save(const std::string& name) {
    StopRecording();
    // The name means the folder at its path now, which may have been made
    // again since the recording began.
    if (!RecordingsFolder().Find()) return MCIERR_FILE_NOT_SAVED;
    if (fd_ < 0 && !OpenFile()) return MCIERR_FILE_NOT_SAVED;
    const auto header = WaveHeader(static_cast<uint32_t>(bytes_));
    size_t written = 0;
    if (!WriteAll(fd_, header.data(), header.size(), 0, &written)) return MCIERR_FILE_NOT_SAVED;
    if (bytes_ & 1) {
      const uint8_t pad = 0;
      WriteAll(fd_, &pad, 1, static_cast<off_t>(kHeaderBytes + bytes_), &written);
    }
    if (!LinkAs(fd_, HiddenDir(), hidden_, name)) {
      // Another file system, or a stand-in whose folder was deleted since:
      // the sound is still ours to copy.
      const bool copy = errno == EXDEV || (!hidden_.empty() && errno == ENOENT);
      if (!copy || !CopyAcross(name)) return MCIERR_FILE_NOT_SAVED;
    }
    const bool whole = !writeFailed_;
    Forget();
    return whole ? 0 : MCIERR_FILE_WRITE;
  }

  // Drops what was not saved.
  void Discard() {
    StopRecording();
    Forget();
  }

 private:
  bool OpenFile() {
    if (!RecordingsFolder().Find()) return false;
    fd_ = CreateUnnamed(".", &hidden_);
    if (fd_ < 0) return false;
    if (!hidden_.empty()) hiddenDir_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto header = WaveHeader(0);
    size_t written = 0;
    if (!WriteAll(fd_, header.data(), header.size(), 0, &written)) {
      Forget();
      return false;
    }
    return true;
  }

  int HiddenDir() const { return hiddenDir_ >= 0 ? hiddenDir_ : AT_FDCWD; }

  void Forget() {
    if (fd_ >= 0) {
      if (!hidden_.empty()) unlinkat(HiddenDir(), hidden_.c_str(), 0);
      close(fd_);
    }
    if (hiddenDir_ >= 0) close(hiddenDir_);
    fd_ = -1;
    hiddenDir_ = -1;
    hidden_.clear();
    bytes_ = 0;
    pending_.clear();
    writeFailed_ = false;
  }

  void Take(const uint8_t* data, size_t n) {
    if (writeFailed_) return;
    pending_.insert(pending_.end(), data, data + n);
    if (pending_.size() >= kBufferBytes) Flush();
  }

  // What fits is kept; after the first refusal nothing more is written, so
  // the file is an unbroken stretch of the recording.
  void Flush() {
    if (pending_.empty() || fd_ < 0) return;
    size_t written = 0;
    if (!writeFailed_ && !WriteAll(fd_, pending_.data(), pending_.size(), static_cast<off_t>(kHeaderBytes + bytes_),
                                   &written))
      writeFailed_ = true;
    bytes_ += written;
    pending_.clear();
  }

  // The name lies on another file system: copy into an unnamed file there.
  bool CopyAcross(const std::string& name) {
    std::string hidden;
    int out = CreateUnnamed(FolderOf(name), &hidden);
    if (out < 0) return false;
    std::vector<uint8_t> buf(65536);
    const uint64_t total = kHeaderBytes + bytes_ + (bytes_ & 1);
    bool ok = true;
    for (uint64_t at = 0; ok && at < total;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - at));
      ssize_t n = pread(fd_, buf.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      size_t written = 0;
      ok = n > 0 && WriteAll(out, buf.data(), static_cast<size_t>(n), static_cast<off_t>(at), &written);
      at += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
    }
    ok = ok && LinkAs(out, AT_FDCWD, hidden, name);
    if (!hidden.empty()) unlink(hidden.c_str());
    close(out);
    return ok;
  }

  int fd_ = -1;
  std::string hidden_;  // the stand-in's path; empty for an unnamed file
  int hiddenDir_ = -1;  // the folder the stand-in's path starts from
  uint64_t bytes_ = 0;  // sound bytes in the file
  std::vector<uint8_t> pending_;
  bool writeFailed_ = false;
  bool recording_ = false;
};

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
    const char* mode = !rec.Recording() ? "stopped" : zv::capture::Running() ? "recording" : "not ready";
    Reply(reply, replyLength, mode);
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
