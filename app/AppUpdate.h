#pragma once
// The reader's side of the update check: the administrator menu's "Update" button.

namespace pellindrow {
class App;
namespace Updater {

// Runs one update check for `app` (nothing without a network); an offered release
// opens the update window.
void CheckForUpdate(App& app);

}  // namespace Updater
}  // namespace pellindrow
