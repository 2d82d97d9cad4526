#pragma once
// Connects the staff-card check of the main window to the two option menus. Run once
// at start, before the first card can be read.

namespace pellindrow {

void installOperatorMenus();

}  // namespace pellindrow
