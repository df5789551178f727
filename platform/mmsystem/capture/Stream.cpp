// SPDX-License-Identifier: GPL-3.0-or-later
#include "Stream.h"

#include <QString>

#include <cstdlib>

#include "common/Log.h"

namespace zv::capture {

uint32_t Stream::FragmentFrames(uint32_t chosen) {
  // Read once, at the first call; later changes to the variable go unseen. Unset, not a number or
  // outside 8 to 8192 gives 0, which leaves chosen in force.
  static const long forced = [] {
    const char* v = std::getenv("ZV_FRAGMENT_FRAMES");
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n >= 8 && n <= 8192 ? n : 0;
  }();
  return forced ? static_cast<uint32_t>(forced) : chosen;
}

void Stream::SayFailed(const char* reason, bool taken) const {
  // Name and reason go in with one call, so a "%3" within the source's name is not replaced.
  qCInfo(lcPulse).noquote() << QStringLiteral("capture: the server %1 the stream on \"%2\": %3")
                                   .arg(taken ? QStringLiteral("ended") : QStringLiteral("refused"))
                                   .arg(QString::fromStdString(source_), QString::fromUtf8(reason ? reason : "?"));
}

}  // namespace zv::capture
