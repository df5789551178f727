// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>
#include <cstdint>
#include <stdexcept>
#include <string>

// The one error type: carries the text the error reporter shows.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& Message() const { return message_; }

 private:
  QString message_;
};

// Signed 32-bit conversion: optional leading spaces, optional sign, decimal
// digits, or hexadecimal after "$", "x" or "0x"; nothing after the digits.
// False for anything else, including values outside the 32-bit range.
bool TryStrToInt(const QString& text, int32_t& value);
