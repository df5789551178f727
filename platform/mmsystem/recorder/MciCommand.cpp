// SPDX-License-Identifier: GPL-3.0-or-later
#include "MciCommand.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "WaveHeader.h"

namespace zv::mci {

namespace {

// Turns one command text into a Command: Parse splits it with Words, takes the verb from the first
// word and passes the word list to the checks for that verb. Those return an MCIERROR, 0 for a
// good text; Open and Save also fill in fields of the Command. The words are views into the
// caller's text, so what the Command keeps is copied into std::string. Parsing stops at the first
// fault found.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only word is lowered, so keyword has to be given in lower case to match.
bool Is(std::string_view word, std::string_view keyword) { return Lower(word) == keyword; }

// Splits a command into words, remembering where each starts so that a file
// name can be taken as the raw rest of the text.
struct Words {
  std::string_view text;
  std::vector<std::string_view> list;
  // Runs parallel to list: starts[i] is the offset in text of list[i].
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
  // Ten digits are the most a 32-bit number needs, and they cannot overflow v: 9999999999 gets
  // through the loop and is turned down by the UINT32_MAX check. Leading zeros count towards the
  // ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

MCIERROR Open(const Words& w, Command& out) {
  if (w.size() < 2) return MCIERR_MISSING_PARAMETER;
  if (!Is(w[1], "new")) return MCIERR_UNSUPPORTED_FUNCTION;
  std::optional<std::string> type, alias;
  // Keyword and value go in pairs, in either order; a repeated keyword overwrites the earlier
  // value.
  for (size_t i = 2; i < w.size(); i += 2) {
    if (!Is(w[i], "type") && !Is(w[i], "alias")) return MCIERR_UNRECOGNIZED_KEYWORD;
    if (i + 1 >= w.size()) return MCIERR_MISSING_PARAMETER;
    (Is(w[i], "type") ? type : alias) = std::string(w[i + 1]);
  }
  if (!type || !alias) return MCIERR_MISSING_PARAMETER;
  if (!Is(*type, "waveaudio")) return MCIERR_UNSUPPORTED_FUNCTION;
  // Set only once all checks have passed, so a refused open leaves the alias empty.
  out.alias = *alias;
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
    // Each branch below sets this or returns. One mono 8-bit sample is one byte, so samples and
    // bytes per second are the same number.
    uint32_t wanted;
    if (Is(w[i], "bitspersample")) wanted = 8;
    else if (Is(w[i], "channels")) wanted = 1;
    else if (Is(w[i], "samplespersec") || Is(w[i], "bytespersec")) wanted = zv::wav::kRate;
    else return MCIERR_UNRECOGNIZED_KEYWORD;
    if (i + 1 >= w.size()) return MCIERR_MISSING_PARAMETER;
    // "channels x" is a bad integer, while "channels 2" is a good number for a format not
    // supported.
    std::optional<uint32_t> value = ParseNumber(w[i + 1]);
    if (!value) return MCIERR_BAD_INTEGER;
    if (*value != wanted) return MCIERR_UNSUPPORTED_FUNCTION;
    i += 2;
  }
  return 0;
}

// "save X name": the name is the raw rest of the text; in double quotes it
// may begin or end with blanks.
MCIERROR Save(const Words& w, Command& out) {
  std::string_view rest = w.RestFrom(2);
  if (!rest.empty() && rest.front() == '"') {
    // With the rest being " 1.wav" in its quotes, close is 7 and the name becomes the six
    // characters between, leading blank included.
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return MCIERR_MISSING_PARAMETER;
    for (size_t i = close + 1; i < rest.size(); ++i)
      if (!IsBlank(rest[i])) return MCIERR_UNRECOGNIZED_KEYWORD;
    rest = rest.substr(1, close - 1);
  }
  // Catches both a missing name and an empty pair of quotes.
  if (rest.empty()) return MCIERR_MISSING_PARAMETER;
  out.file = std::string(rest);
  return 0;
}

}  // namespace

Command Parse(std::string_view text) {
  Command c;
  Words w(text);
  if (w.size() == 0) {
    c.error = MCIERR_MISSING_COMMAND_STRING;
    return c;
  }
  const std::string verb = Lower(w[0]);
  if (verb == "open") {
    c.verb = Verb::kOpen;
    c.error = Open(w, c);
    return c;
  }
  if (verb == "set") c.verb = Verb::kSet;
  else if (verb == "record") c.verb = Verb::kRecord;
  else if (verb == "stop") c.verb = Verb::kStop;
  else if (verb == "save") c.verb = Verb::kSave;
  else if (verb == "close") c.verb = Verb::kClose;
  else if (verb == "status") c.verb = Verb::kStatus;
  else {
    c.error = MCIERR_UNRECOGNIZED_COMMAND;
    return c;
  }
  if (w.size() < 2) {
    c.error = MCIERR_MISSING_PARAMETER;
    return c;
  }
  // Stored before the checks below, so the caller gets the alias even along with an error.
  c.alias = std::string(w[1]);
  switch (c.verb) {
    case Verb::kSet:
      c.error = Set(w);
      break;
    case Verb::kSave:
      c.error = Save(w, c);
      break;
    case Verb::kStatus:
      // The one item told: the mode.
      if (w.size() < 3) c.error = MCIERR_MISSING_PARAMETER;
      else if (w.size() > 3 || !Is(w[2], "mode")) c.error = MCIERR_UNRECOGNIZED_KEYWORD;
      break;
    default:
      // Record, stop and close take nothing after the alias, so "record mysound from" is refused.
      if (w.size() > 2) c.error = MCIERR_UNRECOGNIZED_KEYWORD;
      break;
  }
  return c;
}

}  // namespace zv::mci
