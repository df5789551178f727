// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/SysUtils.h"

namespace {

int DigitValue(char16_t c, int base) {
  int d = -1;
  if (c >= u'0' && c <= u'9') d = c - u'0';
  else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
  else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
  return d < base ? d : -1;
}

}  // namespace

bool TryStrToInt(const QString& text, int32_t& value) {
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n && text[i] == u' ') ++i;  // blanks are spaces only: a tab does not convert
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i < n && text[i] == u'$') {
    base = 16;
    ++i;
  } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= n) return false;  // empty, a lone sign or a lone prefix
  // The magnitude may reach 2^31 only for a negative number.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  for (; i < n; ++i) {
    const int d = DigitValue(text[i].unicode(), base);
    if (d < 0) return false;
    magnitude = magnitude * base + d;
    if (magnitude > limit) return false;  // early exit keeps 64 bits enough
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}
