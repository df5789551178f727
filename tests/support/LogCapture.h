// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Turns logging categories on for its life and keeps every line they say,
// as "category: message". Lines said on any thread are kept.
#include <QLoggingCategory>
#include <QMessageLogContext>
#include <QString>
#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

class LogCapture {
 public:
  // rules: as QT_LOGGING_RULES takes them, lines apart ("zv.mixer=true").
  explicit LogCapture(const QString& rules) {
    Self() = this;
    previous_ = qInstallMessageHandler(&LogCapture::Take);
    QLoggingCategory::setFilterRules(rules);
  }
  ~LogCapture() {
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous_);
    Self() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that hold every one of the words, in order of saying.
  std::vector<std::string> With(const std::vector<std::string>& words) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      bool all = true;
      for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }
  // Everything said, for a failure to show.
  std::string All() const {
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
  }

 private:
  static LogCapture*& Self() {
    static LogCapture* self = nullptr;
    return self;
  }
  static void Take(QtMsgType, const QMessageLogContext& context, const QString& message) {
    LogCapture* self = Self();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(std::string(context.category ? context.category : "") + ": " + message.toStdString());
  }

  QtMessageHandler previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zvtest
