#pragma once
// The update module's modal message boxes. The reader runs unattended, so every box
// closes by itself after 60 s as if its cancel button ("Later", "&Cancel") had been
// pressed, instead of holding the device forever.

#include <QMessageBox>
#include <QString>

namespace pellindrow::Updater {

inline constexpr int kDialogTimeoutMs = 60000;

// Runs `box` modally; after kDialogTimeoutMs it is answered with `onTimeout`
// (the escape button when null). Returns the button that closed it.
QAbstractButton* ExecAutoClosing(QMessageBox& box, QAbstractButton* onTimeout = nullptr);

// The check's error dialog: "Try Again" (true) or "Later" (false).
bool AskTryAgainDialog(const QString& message, QWidget* parent = nullptr);

// An information box with one button.
void ShowMessageDialog(const QString& text, QWidget* parent = nullptr);

}  // namespace pellindrow::Updater
