// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The recorder's command strings, on whatever captures: it hears the
// handled blocks through the tap.
#include "mmsystem/Backend.h"

namespace zv::mci {

class MciRecorder final : public mm::RecorderBackend {
 public:
  MCIERROR SendString(LPCSTR lpstrCommand, LPSTR lpstrReturnString, UINT uReturnLength, HWND hwndCallback) override;
};

// The one instance; never destroyed (a way out may still call it).
MciRecorder& TheRecorder();

}  // namespace zv::mci
