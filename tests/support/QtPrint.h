// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A failed check shows Qt's strings as text (the window's are Russian), not
// as the bytes of each character.
#include <QString>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
