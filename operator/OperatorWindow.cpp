/*
 * Gives the option menus their common frame: fixed size, fonts, button setup, placement and the
 * handling of the card reader's final key. The three references are kept, not copied, so the
 * settings, back office and system commands must outlive every menu.
 */
#include "operator/OperatorWindow.h"

#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "screens/Windows.h"

#include <QFontDatabase>
#include <QKeyEvent>

namespace pellindrow {

OperatorWindow::OperatorWindow(const QString& objectName, Settings& settings, BackOffice& backOffice,
                               SystemCommands& commands)
    : QWidget(nullptr, Qt::FramelessWindowHint), settings_(settings), backOffice_(backOffice), commands_(commands)
{
    setObjectName(objectName);
    setFixedSize(320, 240);
    // The window, not a button, holds the focus: a card swiped here ends in a Return
    // that must reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
}

QFont OperatorWindow::systemFont(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    return font;
}

QFont OperatorWindow::smallSystemFont(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    font.setPixelSize(pixelSize);
    return font;
}

QPushButton* OperatorWindow::addButton(const QString& name, const QString& caption, const QRect& geometry,
                                       const QFont& font)
{
    // The window is the button's parent and deletes it along with itself; callers keep a plain
    // pointer.
    auto* button = new QPushButton(caption, this);
    button->setObjectName(name);
    button->setGeometry(geometry);
    button->setFont(font);
    // Without this a touched button would take the focus, and the next card's keystrokes would go
    // to it.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    return button;
}

void OperatorWindow::Open()
{
    Windows::PlaceTopLeft(this);
}

void OperatorWindow::keyPressEvent(QKeyEvent* event)
{
    // The card reader ends every read with Return or Enter (character codes 13 and 3).
    const QString text = event->text();
    // The key code and the text are both checked, so an event that carries only the character
    // still counts as the end of a read.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                       text == QLatin1String("\r") || text == QLatin1String("\x03");
    if (enter) {
        if (settings_.isKiosk())
            commands_.SudoReboot();
        else
            commands_.CheckandReset();
    }
    // Ignored even after a command has run.
    event->ignore();
}

}  // namespace pellindrow
