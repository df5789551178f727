// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcl/Controls.h"

#include <QCoreApplication>
#include <QEvent>
#include <exception>

#include "vcl/SysUtils.h"

// Supplies the event types that controls and their window exchange, and turns a caught exception
// into a report through the hook or a log line.
void (*ApplicationHandleException)() = nullptr;

QEvent::Type ControlBoundsChangedEvent() {
  // Registered once: each registerEventType() call yields a new number, so senders and receivers
  // would otherwise never match.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type CancelModeEvent() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void ControlBoundsChanged(QWidget* control) {
  if (QWidget* host = HostOf(control)) {
    QEvent e(ControlBoundsChangedEvent());
    // Delivered before sendEvent returns, so the event can live on the stack.
    QCoreApplication::sendEvent(host, &e);
  }
}

void ReportCurrentException() {
  if (ApplicationHandleException) {
    ApplicationHandleException();
    return;
  }
  try {
    // Needs an exception in handling; outside a catch block this rethrow ends the program.
    throw;
  } catch (const Exception& e) {
    qWarning("%s", qUtf8Printable(e.Message()));
  } catch (const std::exception& e) {
    qWarning("%s", e.what());
  } catch (...) {
    qWarning("unknown error");
  }
}
