// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
class TForm1;
// Builds the main window from its definition: components in their declared
// order, properties, geometry, texts, keyboard order and event bindings.
void LoadForm1Definition(TForm1* form);
