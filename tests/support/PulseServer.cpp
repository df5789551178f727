// SPDX-License-Identifier: GPL-3.0-or-later
#include "PulseServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Pactl.h"
#include "Wait.h"

// Runs a private sound server for a test and talks to it through command-line tools, a socket and
// a FIFO. The constructor makes a folder, points this process's environment at it and calls Start,
// which asks the recipe script for the processes, launches them in order and opens the microphone
// FIFO. procs_ holds what is running and drives Stop, Kill, Signal and Restart. Queries run pactl
// through RunWith and parse its text; setters then poll until the server shows the change. Tools
// that speak to PipeWire directly need ChildEnvironment, the environment the server's own
// processes get.
extern char** environ;

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0], looked up in PATH, and returns its pid, or -1 when it cannot start. A negative
// descriptor leaves that stream as inherited. The copies made on 1 and 2 lose the close-on-exec
// flag, so the child keeps them while the originals close.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd, char** envp = environ) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The pointers borrow from strings, which must outlive the result and stay unchanged while it is
// used. The closing null is what the spawn call takes as the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A command that has not finished by then is ended and counts as failed: a
// server that takes a connection and never answers must not hold a test.
constexpr int kCommandSeconds = 30;

// Returns standard output and drops standard error. The status is the raw one from waitpid: 0
// means a normal exit with code 0, and -1 stands for a command that could not start or was ended
// for being late.
std::string RunWith(const std::vector<std::string>& argv, char** envp, int* status,
                    int seconds = kCommandSeconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = Spawn(argv, fds[1], devnull, envp);
  // Our copy of the write end must go, or the read below would not see the end of the output when
  // the child exits. If nothing was started, that end comes at once.
  close(fds[1]);
  close(devnull);
  std::string out;
  char buf[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    // The time left is worked out anew on each round, so a command that keeps printing is still
    // held to the one deadline. With none left, the result 0 reads as a timeout.
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      late = true;
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = -1;
  if (pid > 0) {
    if (late) {
      kill(pid, SIGKILL);
      std::fprintf(stderr, "zvtest: %s did not finish within %d s: ended\n", argv[0].c_str(), seconds);
    }
    waitpid(pid, &st, 0);
    if (late) st = -1;
  }
  if (status) *status = st;
  return out;
}

// A server coming up leaves nothing to wait on but files and answers:
// they are polled within a generous bound.
constexpr int kComingUpMs = 15000;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// SIGTERM, then SIGKILL if it lingers; always reaped.
void End(pid_t pid) {
  kill(pid, SIGCONT);  // a paused process cannot act on SIGTERM
  kill(pid, SIGTERM);
  int st;
  // waitpid with WNOHANG gives 0 while the process runs and its pid once it has ended, so the call
  // that sees the end also reaps it. Only a process still there after 5000 ms goes on to SIGKILL.
  if (PollUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 5000)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// One command to PulseAudio's command-line socket; returns the reply.
// (pacmd would want a pid file, which our servers do not write.)
std::string Cli(const std::string& path, const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A paused daemon takes the connection and says nothing.
  const timeval limit{10, 0};
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the field is copied, and the address was zeroed, so the path always
  // ends in a null; a longer one is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Not "exit": to this socket that means the daemon's own end.
    const std::string text = command + "\n";
    // Closing the sending side tells the daemon that no more commands follow, and the reply is
    // then read until it closes its side or the receive limit runs out.
    if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && shutdown(fd, SHUT_WR) == 0) {
      char buf[1024];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  } else {
    // DropClients looks for "No client" in the reply, so this wording keeps an unreachable socket
    // from counting as a dropped client.
    reply = "No client: cannot reach " + path;
  }
  if (fd >= 0) close(fd);
  return reply;
}

}  // namespace

std::string RunCapture(const std::vector<std::string>& argv, int* status) {
  return RunWith(argv, environ, status);
}

// Unset and empty both mean PulseAudio. Any other unknown value throws, so a misspelt name cannot
// quietly run the tests on the wrong server.
PulseServer::Kind PulseServer::EnvironmentKind() {
  const char* v = getenv("ZV_TEST_SERVER");
  std::string s = v ? v : "";
  if (s.empty() || s == "pulseaudio") return Kind::PulseAudio;
  if (s == "pipewire") return Kind::PipeWire;
  throw std::runtime_error("ZV_TEST_SERVER must be pipewire or pulseaudio, not " + s);
}

bool PulseServer::SecondCaptureStreamStarves() const {
  const char* v = getenv("ZV_TEST_KNOWN_FAULTS");
  return IsPipeWire() && !(v && std::string(v) == "run");
}

namespace {
// Set only after Start has succeeded, so a server that failed to come up does not appear here. A
// later server replaces an earlier one.
PulseServer* current = nullptr;
}  // namespace

PulseServer* PulseServer::Current() { return current; }

PulseServer::PulseServer() : PulseServer(Options{}) {}

// When Start throws, the destructor does not run: Start has ended the processes itself, and the
// folder stays with the logs that the error messages point to.
PulseServer::PulseServer(Options options)
    : options_(options), kind_(options.kind == Kind::FromEnvironment ? EnvironmentKind() : options.kind) {
  char tmpl[] = "/tmp/zv-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  server_ = "unix:" + dir_ + "/native";
  // This process and every client it starts talk to this server only.
  for (const std::string& line : Lines(Recipe("client-env"))) {
    // A line without "=" names a variable to remove. The split is at the first "=", so a value may
    // hold more of them.
    const auto eq = line.find('=');
    if (eq == std::string::npos) unsetenv(line.c_str());
    else setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  // Must follow the environment set above: the pactl calls in Start find the server through it.
  Start();
  current = this;
}

PulseServer::~PulseServer() {
  if (current == this) current = nullptr;
  Stop();
  if (!dir_.empty()) RunCapture({"rm", "-rf", dir_});
}

// One step of the server's recipe, tests/support/sound-server.sh, which the
// shell helpers follow too; its output. Throws when the step fails.
std::string PulseServer::Recipe(const std::string& step) const {
  // The microphone's settings travel as one argument after --mic-args. With default options that
  // is "format=u8 rate=8000 channels=1", and none of the three optional switches is added.
  std::vector<std::string> argv{ZV_SOUND_SERVER_RECIPE, step, IsPipeWire() ? "pipewire" : "pulseaudio", dir_,
                                "--mic-args", MicArgs()};
  if (!options_.mic) argv.push_back("--no-mic");
  if (options_.micRoom) argv.push_back("--room");
  if (!options_.micDefault) argv.push_back("--mic-not-default");
  int st = -1;
  std::string out = RunCapture(argv, &st);
  if (st != 0) throw std::runtime_error("the sound server's step " + step + " failed (see " + dir_ + ")");
  return out;
}

// The order matters. The server environment is read before the first Launch, which uses it; each
// process must be up before the next starts; devices are made once the server runs; and the FIFO,
// which needs a reader, comes last.
void PulseServer::Start() {
  if (Running()) throw std::runtime_error("the sound server is already running");
  try {
    Recipe("prepare");
    serverEnv_ = Lines(Recipe("server-env"));
    // Each line has tab-separated fields: a name, a sign of readiness, then the program and its
    // arguments. The sign is "pactl" (wait until pactl info succeeds), "-" (no wait) or a path
    // that must appear.
    for (const std::string& line : Lines(Recipe("procs"))) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
      if (fields.size() < 3) throw std::runtime_error("a process of the recipe without argv: " + line);
      const std::string& name = fields[0];
      const std::string& ready = fields[1];
      Launch(name, {fields.begin() + 2, fields.end()});
      bool up = true;
      if (ready == "pactl") {
        up = PollUntil([] {
          int st = -1;
          // Each try gets 5 seconds rather than the usual 30, so one unanswered call does not use
          // up the whole 15-second bound.
          RunWith({"pactl", "info"}, environ, &st, 5);
          return st == 0;
        }, kComingUpMs);
      } else if (ready != "-") {
        up = PollUntil([&] { return Exists(ready); }, kComingUpMs);
      }
      if (!up) throw std::runtime_error(name + " did not come up (see " + dir_ + "/" + name + ".log)");
    }
    Recipe("devices");
    if (options_.mic) {
      // Non-blocking: Write bounds its own waits. A room's FIFO opens only
      // once pacat reads it.
      const std::string fifo = dir_ + "/mic.fifo";
      // A non-blocking open for writing fails while the FIFO is missing or has no reader, hence
      // the retries.
      PollUntil([&] {
        fifo_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo_ >= 0;
      }, kComingUpMs);
      if (fifo_ < 0) throw std::runtime_error("cannot open the microphone FIFO");
    }
  } catch (...) {
    // Ends whatever had been started, so Running() is false again and a later Start is possible.
    Stop();
    throw;
  }
}

// Every variable named in serverEnv_ is taken out of the inherited set, then those with a value
// are added. With "A=1" and "B" in serverEnv_, an inherited "A=0", "B=2", "AB=3" becomes "AB=3",
// "A=1". Comparing with the "=" included is what keeps AB apart from A.
std::vector<std::string> PulseServer::ChildEnvironment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    const bool named = std::any_of(serverEnv_.begin(), serverEnv_.end(), [&](const std::string& n) {
      const std::string name = n.substr(0, n.find('='));
      return s.starts_with(name + "=");
    });
    if (!named) env.push_back(s);
  }
  for (const std::string& n : serverEnv_)
    if (n.find('=') != std::string::npos) env.push_back(n);
  return env;
}

pid_t PulseServer::Launch(const std::string& name, const std::vector<std::string>& argv) {
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp = Pointers(env);
  // Opened for appending, so a restarted process adds to its log and the earlier lines remain.
  int log = open((dir_ + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = Spawn(argv, log, log, envp.data());
  close(log);
  if (pid <= 0) throw std::runtime_error("cannot start " + name);
  // The new process always goes to the end. Stop and Kill rely on this start order, and
  // RestartProcess on finding the entry last.
  procs_.push_back({name, pid});
  return pid;
}

// Each process is reaped before its entry goes, so Running() turns false only when the last one
// has ended. Calling it with nothing running does no harm.
void PulseServer::Stop() {
  if (fifo_ >= 0) {
    close(fifo_);
    fifo_ = -1;
  }
  // The pulse side first: clients see the server go before the graph.
  while (!procs_.empty()) {
    End(procs_.back().pid);
    procs_.pop_back();
  }
}

void PulseServer::Kill() {
  if (fifo_ >= 0) {
    close(fifo_);
    fifo_ = -1;
  }
  // All are signalled before any is waited for, which leaves them little time to react to each
  // other's end. SIGKILL also ends a paused process, so no SIGCONT is needed.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) kill(it->pid, SIGKILL);
  for (const Process& p : procs_) {
    int st;
    waitpid(p.pid, &st, 0);
  }
  procs_.clear();
}

// The D-Bus daemon is left out, so it keeps running while the sound server is paused.
void PulseServer::Signal(int sig) const {
  for (const Process& p : procs_)
    if (p.name != "dbus-daemon") kill(p.pid, sig);
}

void PulseServer::Pause() {
  Signal(SIGSTOP);
  paused_ = true;
}
void PulseServer::Resume() {
  Signal(SIGCONT);
  paused_ = false;
}

// env stays outside the lambda because envp points into its strings for as long as the polling
// lasts. The pactl call uses our own environment, the pw-metadata call the server's.
bool PulseServer::WaitSettled(int seconds) const {
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp = Pointers(env);
  return PollUntil(
      [&] {
        int st = -1;
        const std::string source = Trim(RunWith({"pactl", "get-default-source"}, environ, &st, 5));
        if (st != 0 || source.empty()) return false;
        if (kind_ != Kind::PipeWire) return true;
        // pipewire-pulse answers from what it knows; a graph that is slow
        // (or stopped) would leave the window's first requests unanswered.
        const std::string md =
            RunWith({"pw-metadata", "-n", "default", "0", "default.audio.source"}, envp.data(), &st, 5);
        // The quotes and braces are part of the search, so for "mic" the text must hold
        // {"name":"mic"}; a longer name that merely starts with it does not match.
        return st == 0 && md.find("{\"name\":\"" + source + "\"}") != std::string::npos;
      },
      seconds * 1000);
}

pid_t PulseServer::Pid(const std::string& name) const {
  for (const Process& p : procs_)
    if (p.name == name) return p.pid;
  return 0;
}

int PulseServer::DropClients(pid_t pid) const {
  // "Client #12" ... application.process.id = "4711"
  std::istringstream in(Pactl("list clients"));
  std::vector<std::string> indexes;
  std::string line, current;
  const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
  while (std::getline(in, line)) {
    // The heading comes before its properties, so current holds the index of the client being
    // read. "Client #12" loses its first 8 characters and leaves "12", which is kept only if a
    // later line carries the wanted process id.
    if (line.starts_with("Client #")) current = line.substr(8);
    else if (line.find(mark) != std::string::npos && !current.empty()) indexes.push_back(Trim(current));
  }
  int dropped = 0;
  for (const std::string& index : indexes) {
    int st = -1;
    if (kind_ == Kind::PulseAudio) {
      if (Cli(dir_ + "/runtime/cli", "kill-client " + index).find("No client") == std::string::npos) ++dropped;
      continue;
    }
    // pipewire-pulse serves each client over a PipeWire client of its own,
    // whose object.serial is the index pactl shows; destroying it drops
    // the connection.
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> envp = Pointers(env);
    std::istringstream objects(RunWith({"pw-cli", "ls", "Client"}, envp.data(), nullptr));
    std::string id;
    while (std::getline(objects, line)) {
      // A client's id line comes before its object.serial, so id is the latest client seen when
      // the serial matches. In "id 34, type PipeWire:Interface:Client" the text between "id " and
      // the first comma gives 34.
      auto at = line.find("id ");
      if (line.find("type PipeWire:Interface:Client") != std::string::npos && at != std::string::npos)
        id = line.substr(at + 3, line.find(',') - at - 3);
      else if (line.find("object.serial = \"" + index + "\"") != std::string::npos && !id.empty()) {
        RunWith({"pw-cli", "destroy", id}, envp.data(), &st);
        if (st == 0) ++dropped;
        break;
      }
    }
  }
  return dropped;
}

// The arguments are split at white space and no shell reads them, so quotes have no effect and a
// single argument cannot hold a space.
std::string PulseServer::Pactl(const std::string& args) const {
  std::vector<std::string> argv{"pactl"};
  std::istringstream in(args);
  std::string word;
  while (in >> word) argv.push_back(word);
  return RunCapture(argv);
}

// Throws when the reply has no front-left channel, since 0 is a real volume and could not stand
// for a missing answer.
uint32_t PulseServer::SinkVolume() const {
  const std::string out = Pactl("get-sink-volume speakers");
  for (const ChannelVolume& c : ParseChannelVolumes(out))
    if (c.channel == "front-left") return c.raw;
  throw std::runtime_error("no sink volume: " + out);
}

std::vector<uint32_t> PulseServer::SinkChannels(const std::string& sink) const {
  std::vector<uint32_t> raw;
  for (const ChannelVolume& c : ParseChannelVolumes(Pactl("get-sink-volume " + sink))) raw.push_back(c.raw);
  return raw;
}

void PulseServer::SetSinkVolume(uint32_t raw) const {
  Pactl("set-sink-volume speakers " + std::to_string(raw));
  // PipeWire applies a volume a moment after pactl returns; a client that
  // looks in between would still see the old one.
  PollUntil([&] { return SinkVolume() == raw; }, kComingUpMs);
}

void PulseServer::SetDefaultSink(const std::string& name) const {
  Pactl("set-default-sink " + name);
  // pipewire-pulse reports the default it was given at once, but resolves
  // @DEFAULT_SINK@ only once WirePlumber has made it the graph's default.
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp = Pointers(env);
  // Both views must agree on PipeWire: what pactl reports and what the graph's metadata holds.
  // Unlike SetSinkVolume, this throws when the time runs out.
  if (!PollUntil([&] {
        if (Trim(Pactl("get-default-sink")) != name) return false;
        if (kind_ != Kind::PipeWire) return true;
        std::string md = RunWith({"pw-metadata", "-n", "default", "0", "default.audio.sink"}, envp.data(), nullptr);
        return md.find("{\"name\":\"" + name + "\"}") != std::string::npos;
      }, kComingUpMs))
    throw std::runtime_error("the default sink did not become " + name);
}

// The short listing has one line per stream, so the newlines are the count; an empty reply gives
// 0.
int PulseServer::SourceOutputCount() const {
  std::string out = Pactl("list short source-outputs");
  int n = 0;
  for (char c : out)
    if (c == '\n') ++n;
  return n;
}

namespace {
// The first two fields of each line of a `pactl list short …` listing.
std::vector<std::pair<std::string, std::string>> ShortListing(const std::string& listing) {
  std::istringstream in(listing);
  std::vector<std::pair<std::string, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, second;
    // A field that is missing stays empty. The second field depends on the listing: a name for
    // sources and sinks, but the index of the recorded source for source-outputs, which is what
    // RecordedSources returns.
    fields >> first >> second;
    rows.emplace_back(first, second);
  }
  return rows;
}
}  // namespace

std::string PulseServer::IndexOf(const std::string& kind, const std::string& name) const {
  for (const auto& [index, field] : ShortListing(Pactl("list short " + kind)))
    if (field == name) return index;
  return {};
}

std::vector<std::string> PulseServer::RecordedSources() const {
  std::vector<std::string> sources;
  for (const auto& row : ShortListing(Pactl("list short source-outputs"))) sources.push_back(row.second);
  return sources;
}

size_t PulseServer::Write(const std::vector<uint8_t>& bytes) {
  if (fifo_ < 0) throw std::runtime_error("the microphone FIFO is not open");
  size_t done = 0;
  // Marks the last progress, not the start: each write that gets bytes in sets it anew. A slow
  // reader can therefore take longer than two seconds in all, and only a stall of that length
  // drops the rest.
  auto stalledSince = Clock::now();
  while (done < bytes.size()) {
    ssize_t n = write(fifo_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stalledSince = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("microphone FIFO write failed");
    if (Clock::now() - stalledSince > std::chrono::seconds(2)) break;
    // Waits for room in the FIFO, but 100 ms at most, so that the stall check above runs again
    // even if nothing is read.
    pollfd p{fifo_, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return done;
}

// chunk and bytesPerSecond must both be above zero: the first moves the loop on, the second is a
// divisor.
void PulseServer::WritePaced(const std::vector<uint8_t>& bytes, int bytesPerSecond, size_t chunk) {
  auto start = Clock::now();
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = std::min(chunk, bytes.size() - done);
    // A server that stopped reading has the rest dropped at once: a capture
    // that starves then fails its test quickly instead of waiting two
    // seconds on every chunk.
    if (Write(std::vector<uint8_t>(bytes.begin() + static_cast<long>(done), bytes.begin() + static_cast<long>(done + n))) < n)
      return;
    done += n;
    // Due times count from the start, so a late wake-up is made good by the next chunk instead of
    // adding up. At 8000 bytes a second in chunks of 80, the third chunk makes 240 bytes, due 30
    // ms after the start.
    auto due = start + std::chrono::microseconds(static_cast<int64_t>(done) * 1000000 / bytesPerSecond);
    std::this_thread::sleep_until(due);
  }
}

// Formats not listed count as 4 bytes a sample, as float32le is. For s16le at 48000 Hz with 2
// channels this gives 2 * 48000 * 2 = 192000.
size_t PulseServer::MicBytesPerSecond() const {
  const std::string& f = options_.micFormat;
  const size_t sample = f == "u8" || f == "alaw" || f == "ulaw" ? 1
                        : f.starts_with("s16")                   ? 2
                        : f == "s24le" || f == "s24be"           ? 3
                                                                 : 4;
  return sample * options_.micRate * options_.micChannels;
}

std::string PulseServer::MicArgs() const {
  return "format=" + options_.micFormat + " rate=" + std::to_string(options_.micRate) +
         " channels=" + std::to_string(options_.micChannels);
}

void PulseServer::WritePacedAhead(const std::vector<uint8_t>& bytes) {
  const size_t perSecond = MicBytesPerSecond();
  // At the default 8000 bytes a second the lead is 8000 * 256 / 1000 = 2048 bytes. It is capped at
  // the size of the input, so the ranges below stay within it, and is 0 on PulseAudio, where all
  // bytes are paced.
  const auto lead = static_cast<long>(IsPipeWire() ? std::min<size_t>(perSecond * 256 / 1000, bytes.size()) : 0);
  if (Write({bytes.begin(), bytes.begin() + lead}) < static_cast<size_t>(lead)) return;
  WritePaced({bytes.begin() + lead, bytes.end()}, static_cast<int>(perSecond), perSecond / 100);
}

// Only the named process is ended; the others keep running. The recipe is asked again for its
// command line, and a name missing from procs_ or from the recipe throws.
void PulseServer::RestartProcess(const std::string& name) {
  auto it = std::find_if(procs_.begin(), procs_.end(), [&](const Process& p) { return p.name == name; });
  if (it == procs_.end()) throw std::runtime_error("no process " + name + " to restart");
  End(it->pid);
  for (const std::string& line : Lines(Recipe("procs"))) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() < 3 || fields[0] != name) continue;
    // In its old place: Stop ends the processes in reverse start order.
    const auto at = it - procs_.begin();
    // Launch appends to procs_, which may move its storage and make the iterator useless, so the
    // position was taken as a number first. The extra entry is then removed and its pid put in the
    // old slot: for slot 1 of 3, the new entry lands in slot 3 and is popped, and slot 1 gets the
    // pid.
    const pid_t pid = Launch(name, {fields.begin() + 2, fields.end()});
    procs_.pop_back();
    procs_[static_cast<size_t>(at)].pid = pid;
    bool up = true;
    if (fields[1] == "pactl") up = PollUntil([] {
      int st = -1;
      RunCapture({"pactl", "info"}, &st);
      return st == 0;
    }, kComingUpMs);
    if (!up) throw std::runtime_error(name + " did not come up again (see " + dir_ + "/" + name + ".log)");
    return;
  }
  throw std::runtime_error("the recipe names no process " + name);
}

}  // namespace zvtest
