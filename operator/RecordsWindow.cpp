/*
 * Shows the outbox and journal lines as read-only text with a single close button. It derives from
 * QWidget, not OperatorWindow, so a Return from the card reader starts no check or reboot here.
 */
#include "operator/RecordsWindow.h"

#include "backoffice/OutboxCommand.h"
#include "base/Settings.h"
#include "screens/Windows.h"

namespace pellindrow {

namespace {
using Single = SingleWindow<RecordsWindow>;
}

RecordsWindow::RecordsWindow(const Settings& settings)
    : QWidget(nullptr, Qt::FramelessWindowHint),
      RecordsText(new QPlainTextEdit(this)),
      CloseButton(new QPushButton(QStringLiteral("Close"), this)),
      settings_(settings)
{
    setObjectName(QStringLiteral("RecordsWindow"));
    setFixedSize(320, 240);
    RecordsText->setObjectName(QStringLiteral("RecordsText"));
    RecordsText->setGeometry(0, 0, 320, 204);
    RecordsText->setReadOnly(true);
    // Keeps each record on one line; long ones are scrolled sideways.
    RecordsText->setLineWrapMode(QPlainTextEdit::NoWrap);
    RecordsText->setFont(OperatorWindow::smallSystemFont(10));
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(4, 206, 312, 32);
    CloseButton->setFocusPolicy(Qt::NoFocus);
    connect(CloseButton, &QPushButton::clicked, this, [] { closeWindow(); });
}

RecordsWindow* RecordsWindow::instance()
{
    return Single::instance();
}

RecordsWindow* RecordsWindow::showWindow(const Settings& settings)
{
    return Single::show(settings);
}

void RecordsWindow::closeWindow()
{
    Single::close();
}

// Reads the records once, when the window is created. Calling showWindow() while it is open only
// raises it, so a fresh list needs a close and a reopening.
void RecordsWindow::Open()
{
    Windows::PlaceTopLeft(this);
    QStringList lines;
    QString error;
    // On failure the error text replaces the list, so the reason shows instead of an empty window.
    if (!describeRecords(settings_.file.outboxDir(), lines, &error))
        lines = QStringList{error};
    RecordsText->setPlainText(lines.join(QLatin1Char('\n')));
}

}  // namespace pellindrow
