// SPDX-License-Identifier: GPL-3.0-or-later
#include "Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RecordingsFolder.h"
#include "WaveHeader.h"
#include "common/Log.h"
#include "common/ThreadRules.h"
#include "mmsystem/Tap.h"

namespace zv::mci {

namespace {

using zv::wav::kHeaderBytes;

// Four blocks: one write about every half second.
constexpr size_t kBufferBytes = 4096;

// False with errno set; a write that takes nothing is a full disk.
bool WriteAll(int fd, const uint8_t* data, size_t n, off_t at, size_t* written) {
  *written = 0;
  // A write may take only part, so this goes on from where it stopped; on failure *written still
  // tells how much got in.
  while (*written < n) {
    ssize_t w = pwrite(fd, data + *written, n - *written, at + static_cast<off_t>(*written));
    if (w < 0 && errno == EINTR) continue;
    // pwrite sets no errno when it returns 0, and callers report errno.
    if (w == 0) errno = ENOSPC;
    if (w <= 0) return false;
    *written += static_cast<size_t>(w);
  }
  return true;
}

std::string Why(int error) { return std::strerror(error); }

unsigned long long Count(uint64_t n) { return static_cast<unsigned long long>(n); }

}  // namespace

// Stopping comes first because the feed holds this object's address; it also flushes, so the count
// logged is final.
Recorder::~Recorder() {
  StopRecording();
  if (fd_ >= 0)
    qCInfo(lcRecorder, "recording discarded: %llu bytes closed unsaved", Count(bytes_));
  Forget();
}

MCIERROR Recorder::StartRecording() {
  if (recording_) return 0;
  if (!zv::tap::Running()) {
    qCInfo(lcRecorder, "record refused: no capture is running");
    return MCIERR_DEVICE_NOT_READY;
  }
  std::string why;
  if (fd_ < 0 && !OpenFile(&why)) {
    qCInfo(lcRecorder, "record refused: %s", why.c_str());
    return MCIERR_FILE_WRITE;
  }
  recording_ = true;
  zv::tap::SetFeed([this](const uint8_t* data, size_t n) { Take(data, n); });
  return 0;
}

void Recorder::StopRecording() {
  if (!recording_) return;
  // The feed is taken off before Flush, since Take changes pending_ and bytes_ too.
  zv::tap::SetFeed({});
  recording_ = false;
  Flush();
}

MCIERROR Recorder::Save(const std::string& name) {
  StopRecording();
  // The name means the folder at its path now, which may have been made
  // again since the recording began.
  if (!zv::recordings::FindFolder()) {
    qCInfo(lcRecorder, "%s not saved: the recordings folder %s is gone (%s)", name.c_str(),
           zv::recordings::FolderPath().c_str(), Why(errno).c_str());
    return MCIERR_FILE_NOT_SAVED;
  }
  std::string why;
  // Saving before anything was recorded gives a file with a header and no sound.
  if (fd_ < 0 && !OpenFile(&why)) {
    qCInfo(lcRecorder, "%s not saved: %s", name.c_str(), why.c_str());
    return MCIERR_FILE_NOT_SAVED;
  }
  // bytes_ is final only after the stop above; this overwrites the header of length 0 that
  // OpenFile put there.
  const auto header = zv::wav::Header(bytes_);
  size_t written = 0;
  if (!WriteAll(fd_, header.data(), header.size(), 0, &written)) {
    qCInfo(lcRecorder, "%s not saved: its header could not be written (%s)", name.c_str(), Why(errno).c_str());
    return MCIERR_FILE_NOT_SAVED;
  }
  // RIFF pads odd data to even: with 1001 bytes of sound the pad goes at offset 1045. It is not
  // counted in bytes_.
  if (bytes_ & 1) {
    const uint8_t pad = 0;
    WriteAll(fd_, &pad, 1, static_cast<off_t>(kHeaderBytes + bytes_), &written);
  }
  if (!zv::recordings::LinkAs(fd_, HiddenDir(), hidden_, name)) {
    const int error = errno;
    // Another file system, or a stand-in whose folder was deleted since:
    // the sound is still ours to copy.
    const bool copy = error == EXDEV || (!hidden_.empty() && error == ENOENT);
    if (!copy || !CopyAcross(name)) {
      const int last = copy ? errno : error;
      qCInfo(lcRecorder, "%s not saved: %s; the recording is kept", name.c_str(),
             last == EEXIST ? "a file of that name exists" : Why(last).c_str());
      return MCIERR_FILE_NOT_SAVED;
    }
  }
  // Read before Forget, which clears the flag.
  const bool whole = !writeFailed_;
  qCInfo(lcRecorder, "saved %s: %llu bytes of sound%s", name.c_str(), Count(bytes_),
         whole ? "" : ", all the folder took before it refused more");
  Forget();
  return whole ? 0 : MCIERR_FILE_WRITE;
}

bool Recorder::OpenFile(std::string* why) {
  if (!zv::recordings::FindFolder()) {
    *why = "the recordings folder " + zv::recordings::FolderPath() + " is gone (" + Why(errno) + ")";
    return false;
  }
  fd_ = zv::recordings::CreateUnnamed(".", &hidden_);
  if (fd_ < 0) {
    *why = "the recordings folder takes no file (" + Why(errno) + ")";
    return false;
  }
  if (!hidden_.empty()) hiddenDir_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Takes up the first 44 bytes, so that sound can be written behind it before its length is
  // known.
  const auto header = zv::wav::Header(0);
  size_t written = 0;
  if (!WriteAll(fd_, header.data(), header.size(), 0, &written)) {
    *why = "the recordings folder takes no sound (" + Why(errno) + ")";
    Forget();
    return false;
  }
  return true;
}

int Recorder::HiddenDir() const { return hiddenDir_ >= 0 ? hiddenDir_ : AT_FDCWD; }

void Recorder::Forget() {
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

void Recorder::Take(const uint8_t* data, size_t n) {
  // Disk writes never hold up the pulse thread.
  ZV_ASSERT_NOT_LOCKED();
  if (writeFailed_) return;
  pending_.insert(pending_.end(), data, data + n);
  // Blocks gather until there are at least kBufferBytes; a shorter remainder waits for
  // StopRecording to flush it.
  if (pending_.size() >= kBufferBytes) Flush();
}

// What fits is kept; after the first refusal nothing more is written, so
// the file is an unbroken stretch of the recording.
void Recorder::Flush() {
  if (pending_.empty() || fd_ < 0) return;
  size_t written = 0;
  if (!writeFailed_ &&
      !WriteAll(fd_, pending_.data(), pending_.size(), static_cast<off_t>(kHeaderBytes + bytes_), &written)) {
    writeFailed_ = true;
    qCInfo(lcRecorder, "the recordings folder refused more sound after %llu bytes (%s): they are kept",
           Count(bytes_ + written), Why(errno).c_str());
  }
  // A part that was written counts too: 8192 bytes before and 1000 of 4096 taken give 9192.
  bytes_ += written;
  pending_.clear();
}

// The name lies on another file system: copy into an unnamed file there.
bool Recorder::CopyAcross(const std::string& name) {
  std::string hidden;
  int out = zv::recordings::CreateUnnamed(zv::recordings::FolderOf(name), &hidden);
  if (out < 0) return false;
  std::vector<uint8_t> buf(65536);
  const uint64_t total = kHeaderBytes + bytes_ + (bytes_ & 1);
  bool ok = true;
  for (uint64_t at = 0; ok && at < total;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - at));
    ssize_t n = pread(fd_, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    size_t written = 0;
    // Reading 0 bytes before total is reached counts as failure, which also keeps the loop from
    // running forever.
    ok = n > 0 && WriteAll(out, buf.data(), static_cast<size_t>(n), static_cast<off_t>(at), &written);
    at += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
  }
  // Linked only after the whole copy has succeeded, so the name never shows a half-copied file.
  ok = ok && zv::recordings::LinkAs(out, AT_FDCWD, hidden, name);
  // Needed after success too: the link is a second name for the same file.
  if (!hidden.empty()) unlink(hidden.c_str());
  close(out);
  return ok;
}

}  // namespace zv::mci
