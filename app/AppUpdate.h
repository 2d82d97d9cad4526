#pragma once
// The reader's side of the update: the administrator menu's "Update" button, the
// prepared update the reader holds until it quits, and the confirmation that the
// reader is up.

#include <memory>

namespace pellindrow {
class App;
namespace Updater {
class UpdateInitiater;

// Runs one update check for `app` (nothing without a network); an offered release
// opens the update window.
void CheckForUpdate(App& app);

// Keeps `initiater` in App.UpdateInitiater until the program ends; releasing it then
// writes and starts the installer script. A script that cannot be written or started
// is reported in a message box (and the diagnostic log).
void StartUpdate(App& app, std::shared_ptr<UpdateInitiater> initiater);
// Drops a prepared update, if any: nothing will be installed.
void CancelUpdate(App& app);

// The main window is up: the version is recorded as run, a new version on trial after
// an install is confirmed (its old version's backup goes), and what a cut-short update
// left in the update's folder is removed.
void ReaderIsUp(App& app);

}  // namespace Updater
}  // namespace pellindrow
