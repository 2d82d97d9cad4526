#pragma once
// The attract page file that the main window's web view shows: written afresh from the
// template resource at every App.Main, with the price of a play in it.

namespace pellindrow {

class Settings;

// App.UpdateHTMLPrice. A page that cannot be written is reported in the diagnostic log.
void UpdateHTMLPrice(const Settings& settings);

}  // namespace pellindrow
