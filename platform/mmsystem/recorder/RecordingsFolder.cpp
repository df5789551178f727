// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordingsFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string_view>

#include "common/Log.h"

namespace zv::recordings {

namespace {

constexpr std::string_view kHiddenPrefix = ".zvukolov-rec-";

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

  const std::string& Path() const { return path_; }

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

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FindFolder() {
  Folder& folder = RecordingsFolder();
  const bool found = folder.Find();
  // Told once for each folder chosen: the first record, and each time the
  // program has moved to another one.
  static std::string told;
  if (found && folder.Path() != told) {
    told = folder.Path();
    qCInfo(lcRecorder, "recordings go to %s", told.empty() ? "the current folder" : told.c_str());
  }
  return found;
}

std::string FolderPath() { return RecordingsFolder().Path(); }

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

bool LinkAs(int fd, int dir, const std::string& hidden, const std::string& name) {
  if (!hidden.empty()) return linkat(dir, hidden.c_str(), AT_FDCWD, name.c_str(), 0) == 0;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace zv::recordings
