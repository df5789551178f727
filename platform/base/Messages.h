// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Window handles and posted window messages.
// A handle names a form; posting to it is safe from any thread and is
// dispatched later on the GUI thread by the form's bound handler.
#include <cstdint>

struct HWND__;
using HWND = HWND__*;  // an opaque number, never dereferenced
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct TMessage {
  UINT Msg;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result;
};

// Thread-safe. Returns false (and does nothing) when no live window has
// this handle, e.g. after the form was destroyed.
bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

#include <functional>

// A window handle for a message handler of our own (the form uses one, and
// so can tests). The handler runs on the thread that allocated the handle,
// from its event loop. After DeallocateHWnd nothing more is delivered,
// messages already posted included.
HWND AllocateHWnd(std::function<void(TMessage&)> handler);
void DeallocateHWnd(HWND wnd);
