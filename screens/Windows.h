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

namespace Windows {

MainWindow* mainWindow();
PleaseWaitWindow* pleaseWaitWindow();
NotConnectedWindow* notConnectedWindow();

MainWindow* ShowMainWindow();
void ShowPleaseWaitWindow();
void HidePleaseWaitWindow();
// Every showing restarts the retry countdown, whose ticks run `onRetry`.
void ShowNotConnectedWindow(const std::function<void()>& onRetry);
void CloseMainWindow();
void ClosePleaseWaitWindow();
void CloseNotConnectedWindow();

// Runs after an open main window was closed.
void setMainWindowClosedHandler(std::function<void()> handler);

// Places a reader window at the top-left corner of the first screen's usable area.
void PlaceTopLeft(QWidget* window);

}  // namespace Windows
}  // namespace pellindrow
