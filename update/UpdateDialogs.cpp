/*
 * Builds the update module's message boxes and runs them with a time limit. Both dialogs create a
 * box on the stack, name its escape button and pass it to ExecAutoClosing, which clicks that
 * button when the timer runs out.
 */
#include "update/UpdateDialogs.h"

#include "base/Clock.h"
#include "update/UpdateInfo.h"

#include <QAbstractButton>
#include <QPushButton>

namespace pellindrow::Updater {

QAbstractButton* ExecAutoClosing(QMessageBox& box, QAbstractButton* onTimeout)
{
    QAbstractButton* answer = onTimeout ? onTimeout : box.escapeButton();
    Timer timeout(kDialogTimeoutMs);
    // Main thread: nobody answered in time.
    QObject::connect(&timeout, &Timer::action, &box, [&box, answer] {
        // Clicking, unlike reject(), makes clickedButton() name this button, so callers see a
        // timeout as an ordinary answer.
        if (answer)
            answer->click();
        else
            box.reject();
    });
    timeout.start(Timer::Mode::Single);
    box.exec();
    timeout.stop();
    // The button belongs to the box, so the pointer may be used only while the box exists.
    return box.clickedButton();
}

bool AskTryAgainDialog(const QString& message, QWidget* parent)
{
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("UpdateErrorDialog"));
    box.setIcon(QMessageBox::Warning);
    box.setText(UpdateLocale::kErrorOccurredMessage);
    box.setInformativeText(message);
    QPushButton* again = box.addButton(UpdateLocale::kTryAgainButton, QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(UpdateLocale::kLaterButton, QMessageBox::RejectRole);
    // Enter retries, while Escape or closing the box counts as "Later".
    box.setDefaultButton(again);
    box.setEscapeButton(later);
    return ExecAutoClosing(box, later) == again;
}

void ShowMessageDialog(const QString& text, QWidget* parent)
{
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("UpdateMessageDialog"));
    box.setText(text);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    // The only button is also the escape button, so closing the box and the timeout end it the
    // same way.
    box.setEscapeButton(ok);
    ExecAutoClosing(box, ok);
}

}  // namespace pellindrow::Updater
