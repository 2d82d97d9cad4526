#pragma once
// The reader's three own windows as single instances: showing one that does not exist
// creates it (and runs its opening); hiding keeps it; closing destroys it, so the next
// showing builds a fresh one.
//
// Main thread.

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace pellindrow {

class MainWindow;
class PleaseWaitWindow;
class NotConnectedWindow;
class Settings;

namespace Windows {

MainWindow* mainWindow();
PleaseWaitWindow* pleaseWaitWindow();
NotConnectedWindow* notConnectedWindow();

// Shows the main window; when none exists, `create` makes it and its opening runs.
MainWindow* ShowMainWindow(const std::function<MainWindow*()>& create);
void ShowPleaseWaitWindow(const Settings& settings);
void HidePleaseWaitWindow();
// Every showing restarts the retry countdown (the window's retry signal).
NotConnectedWindow* ShowNotConnectedWindow(const Settings& settings);
// True when a main window was open.
bool CloseMainWindow();
void ClosePleaseWaitWindow();
void CloseNotConnectedWindow();

// Places a reader window at the top-left corner of the first screen's usable area.
void PlaceTopLeft(QWidget* window);

}  // namespace Windows
}  // namespace pellindrow
