#include "PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zvtest {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string RunCapture(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = Spawn(argv, fds[1], devnull);
  close(fds[1]);
  close(devnull);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = -1;
  if (pid > 0) waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(Options options) : options_(options) {
  char tmpl[] = "/tmp/zv-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string socket = dir_ + "/native";
  server_ = "unix:" + socket;
  mkdir((dir_ + "/runtime").c_str(), 0700);
  mkdir((dir_ + "/state").c_str(), 0700);
  {
    std::ofstream conf(dir_ + "/pa.conf");
    conf << "load-module module-null-sink sink_name=speakers\n";
    if (options_.mic)
      conf << "load-module module-pipe-source source_name=mic file=" << dir_
           << "/mic.fifo format=u8 rate=8000 channels=1\n";
    conf << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n";
    conf << "set-default-sink speakers\n";
    if (options_.mic && options_.micDefault) conf << "set-default-source mic\n";
    else conf << "set-default-source speakers.monitor\n";
  }
  setenv("PULSE_RUNTIME_PATH", (dir_ + "/runtime").c_str(), 1);
  setenv("PULSE_STATE_PATH", (dir_ + "/state").c_str(), 1);
  setenv("PULSE_SERVER", server_.c_str(), 1);
  int log = open((dir_ + "/pulse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = Spawn({"pulseaudio", "-n", "-F", dir_ + "/pa.conf", "--daemonize=no", "--exit-idle-time=-1",
                "--use-pid-file=no", "--log-target=stderr"},
               log, log);
  close(log);
  if (pid_ <= 0) throw std::runtime_error("cannot start pulseaudio");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int st = -1;
    RunCapture({"pactl", "info"}, &st);
    if (st == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("pulseaudio did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (options_.mic) {
    fifo_ = open((dir_ + "/mic.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (fifo_ < 0) throw std::runtime_error("cannot open the microphone FIFO");
  }
}

PulseServer::~PulseServer() {
  Stop();
  if (!dir_.empty()) RunCapture({"rm", "-rf", dir_});
}

void PulseServer::Stop() {
  if (fifo_ >= 0) {
    close(fifo_);
    fifo_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

std::string PulseServer::Pactl(const std::string& args) const {
  std::vector<std::string> argv{"pactl"};
  std::istringstream in(args);
  std::string word;
  while (in >> word) argv.push_back(word);
  return RunCapture(argv);
}

uint32_t PulseServer::SinkVolume() const {
  // "Volume: front-left: 65536 / 100% / 0.00 dB, ..."
  std::string out = Pactl("get-sink-volume speakers");
  auto colon = out.find(':', out.find("front-left"));
  if (colon == std::string::npos) throw std::runtime_error("no sink volume: " + out);
  return static_cast<uint32_t>(std::stoul(out.substr(colon + 1)));
}

void PulseServer::SetSinkVolume(uint32_t raw) const {
  Pactl("set-sink-volume speakers " + std::to_string(raw));
}

int PulseServer::SourceOutputCount() const {
  std::string out = Pactl("list short source-outputs");
  int n = 0;
  for (char c : out)
    if (c == '\n') ++n;
  return n;
}

void PulseServer::Write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fifo_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("microphone FIFO write failed");
    done += static_cast<size_t>(n);
  }
}

void PulseServer::WritePaced(const std::vector<uint8_t>& bytes, int bytesPerSecond, size_t chunk) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = std::min(chunk, bytes.size() - done);
    Write(std::vector<uint8_t>(bytes.begin() + static_cast<long>(done), bytes.begin() + static_cast<long>(done + n)));
    done += n;
    auto due = start + std::chrono::microseconds(static_cast<int64_t>(done) * 1000000 / bytesPerSecond);
    std::this_thread::sleep_until(due);
  }
}

}  // namespace zvtest
