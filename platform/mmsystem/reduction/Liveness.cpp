// SPDX-License-Identifier: GPL-3.0-or-later
#include "Liveness.h"

#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace zv::reduction::liveness {

namespace {

struct Stat {
  char state = 0;
  std::string started;
};

// /proc/<pid>/stat: the state is field 3, the start time field 22. The
// name before them may hold anything, spaces and parentheses too, so they
// are counted from its closing one.
std::optional<Stat> ReadStat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string state, field;
  if (!(rest >> state)) return std::nullopt;
  for (int i = 4; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  return Stat{state[0], field};
}

}  // namespace

std::string StartTimeOf(long pid) {
  const std::optional<Stat> stat = ReadStat(pid);
  return stat ? stat->started : std::string();
}

bool Alive(long pid, const std::string& started) {
  if (started.empty() || pid <= 0) return false;
  const std::optional<Stat> stat = ReadStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return false;
  return stat->started == started;
}

}  // namespace zv::reduction::liveness
