// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading a recorder command text, such as "RECORD mysound", without doing
// anything: words are split at blanks and keywords match in any case. Only
// a file name may be quoted ("save mysound \" 1.wav\""), and only the one
// format the recorder writes can be set.
#include <string>
#include <string_view>

#include "mmsystem/mmsystem.h"

namespace zv::mci {

enum class Verb { kOpen, kSet, kRecord, kStop, kSave, kClose, kStatus };

struct Command {
  // What is wrong with the text; 0: nothing. The alias a command names is
  // looked up before its other faults are told, so a text for an alias
  // that is not open is refused as such whatever else it says.
  MCIERROR error = 0;
  Verb verb = Verb::kOpen;
  std::string alias;  // as written; empty when the text names none
  std::string file;   // save: the file name
};

Command Parse(std::string_view text);

}  // namespace zv::mci
