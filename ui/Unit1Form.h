// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window's definition registers itself with the forms: TForm1
// loads it by name and never includes this. Link the target zv_window
// (the logic with its definition) to get both.
class TForm1;
void LoadForm1Definition(TForm1* form);
