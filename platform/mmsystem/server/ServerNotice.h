// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The server's own notice: a connection ready, or what it offers changed.
#include "mmsystem/Backend.h"

namespace zv::pulse {

class ServerNotice final : public mm::ServerBackend {
 public:
  MMRESULT Notify(HWND hwnd, UINT uMsg) override;
};

// The one instance; never destroyed (a way out may still call it).
ServerNotice& TheServerNotice();

}  // namespace zv::pulse
