/*
 * Builds the administrator's menu and turns its presses into settings changes, system commands or
 * signals. The constructor lays out and wires the widgets; Open() then fills in what depends on
 * the current settings, and SingleWindow::show() runs it between construction and display. The
 * status line is rebuilt at opening and on each outbox status change, with outboxText() doing the
 * wording. Handlers that leave the menu close it before they emit. That works because closing only
 * schedules the deletion, so the object lives on until control is back in the event loop.
 */
#include "operator/AdminOptionsWindow.h"

#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "backoffice/BackOffice.h"
#include "operator/RecordsWindow.h"
#include "update/UpdateStatus.h"

#include <QEvent>

namespace pellindrow {

namespace {
using Single = SingleWindow<AdminOptionsWindow>;
}

AdminOptionsWindow::AdminOptionsWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands)
    : OperatorWindow(QStringLiteral("AdminOptionsWindow"), settings, backOffice, commands)
{
    UpdateButton = addButton(QStringLiteral("UpdateButton"), QStringLiteral("Update"), QRect(31, 134, 77, 39),
                             smallSystemFont(12));
    CloseButton = addButton(QStringLiteral("CloseButton"), QStringLiteral("Close Restart App"),
                            QRect(31, 187, 257, 38), systemFont(20));
    RebootButton = addButton(QStringLiteral("RebootButton"), QStringLiteral("Reboot"), QRect(31, 81, 77, 41),
                             smallSystemFont(12));

    Label1 = new QLabel(QStringLiteral("Description"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(13, 0, 287, 20);
    Label1->setFont(systemFont(15));

    // The description comes from the back office; it is only ever shown as text.
    DescriptionLabel = new QLabel(QString(29, QLatin1Char('X')), this);
    DescriptionLabel->setObjectName(QStringLiteral("DescriptionLabel"));
    DescriptionLabel->setGeometry(0, 20, 320, 49);
    QFont description = smallSystemFont(14);
    description.setBold(true);
    DescriptionLabel->setFont(description);
    // Left at its default, QLabel guesses the format, and a description that looks like HTML would
    // be rendered as markup.
    DescriptionLabel->setTextFormat(Qt::PlainText);
    DescriptionLabel->setWordWrap(true);
    DescriptionLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // Button4 and Button5 are blank and do nothing.
    Button4 = addButton(QStringLiteral("Button4"), QString(), QRect(213, 79, 75, 41), systemFont(45));
    EmplOptionsButton = addButton(QStringLiteral("EmplOptionsButton"), QStringLiteral("Empl"),
                                  QRect(120, 134, 81, 39), smallSystemFont(12));
    FreePlayButton = addButton(QStringLiteral("FreePlayButton"), QStringLiteral("FreePlay"), QRect(120, 81, 81, 39),
                               smallSystemFont(12));
    Button5 = addButton(QStringLiteral("Button5"), QString(), QRect(213, 134, 75, 41), systemFont(45));

    OutboxLabel = new QLabel(this);
    OutboxLabel->setObjectName(QStringLiteral("OutboxLabel"));
    OutboxLabel->setGeometry(4, 226, 312, 14);
    OutboxLabel->setFont(smallSystemFont(10));
    OutboxLabel->setTextFormat(Qt::PlainText);
    OutboxLabel->setAlignment(Qt::AlignCenter);
    // A QLabel has no clicked signal, so the window watches the label's events in eventFilter().
    OutboxLabel->installEventFilter(this);
    // With this window as receiver, Qt drops the connection when the window is destroyed, so a
    // later status change cannot reach a deleted label.
    connect(&backOffice_.outbox(), &Outbox::statusChanged, this, &AdminOptionsWindow::refreshOutboxLabel);

    connect(UpdateButton, &QPushButton::clicked, this, &AdminOptionsWindow::UpdateButtonAction);
    connect(CloseButton, &QPushButton::clicked, this, &AdminOptionsWindow::CloseButtonAction);
    connect(RebootButton, &QPushButton::clicked, this, &AdminOptionsWindow::RebootButtonAction);
    connect(EmplOptionsButton, &QPushButton::clicked, this, &AdminOptionsWindow::EmplOptionsButtonAction);
    connect(FreePlayButton, &QPushButton::clicked, this, &AdminOptionsWindow::FreePlayButtonAction);
}

AdminOptionsWindow* AdminOptionsWindow::instance()
{
    return Single::instance();
}

AdminOptionsWindow* AdminOptionsWindow::showWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands)
{
    // The references are used only when a window is created; with one already open, show() just
    // brings it to the front.
    return Single::show(settings, backOffice, commands);
}

void AdminOptionsWindow::closeWindow()
{
    Single::close();
}

// Runs once per window. The description and the free-play caption are read only here, so a setting
// changed elsewhere while the menu is open shows at the next opening.
void AdminOptionsWindow::Open()
{
    OperatorWindow::Open();
    const Settings& app = settings_;
    DescriptionLabel->setText(app.DeviceDescription);
    // The caption names what a press will do.
    FreePlayButton->setText(app.FreePlay ? QStringLiteral("Free Off") : QStringLiteral("Free Play"));
    refreshOutboxLabel();
}

// A touch on the status line lists what it counts.
bool AdminOptionsWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Only the release on the label is consumed. Everything else, the matching press included,
    // goes on to the base class.
    if (watched == OutboxLabel && event->type() == QEvent::MouseButtonRelease) {
        RecordsWindow::showWindow(settings_);
        return true;
    }
    return OperatorWindow::eventFilter(watched, event);
}

// Joins the parts in a fixed order and leaves out those that are zero or false; the waiting count
// and the last-answer part are always there. With waiting 3, unconfirmed 1, refused 2, coinsOwed 1
// and no valid lastAnswer the result is "3 records waiting, 1 unconfirmed, 2 refused · 1 coin-up
// owed · back office not heard from yet".
QString AdminOptionsWindow::outboxText(int waiting, int unconfirmed, const QDateTime& lastAnswer, bool storeBroken,
                                      int refused, qint64 coinsOwed)
{
    // Why the game is out of service comes first.
    QString text = storeBroken ? QStringLiteral("records cannot be stored \u00b7 ") : QString();
    // The second argument is the plural ending: 0 gives "0 records waiting", 1 gives "1 record
    // waiting".
    text += QStringLiteral("%1 record%2 waiting").arg(waiting).arg(waiting == 1 ? "" : "s");
    if (unconfirmed > 0)
        text += QStringLiteral(", %1 unconfirmed").arg(unconfirmed);
    if (refused > 0)
        text += QStringLiteral(", %1 refused").arg(refused);
    if (coinsOwed > 0)
        text += QStringLiteral(" \u00b7 %1 coin-up%2 owed").arg(coinsOwed).arg(coinsOwed == 1 ? "" : "s");
    text += lastAnswer.isValid()
                ? QStringLiteral(" \u00b7 back office answered %1").arg(lastAnswer.toString(QStringLiteral("dd MMM HH:mm:ss")))
                : QStringLiteral(" \u00b7 back office not heard from yet");
    return text;
}

void AdminOptionsWindow::refreshOutboxLabel()
{
    const Outbox::Status status = backOffice_.outbox().status();
    // The owed coin-ups are counted in the journal and are not part of the status, so this number
    // is only as fresh as the last opening or statusChanged.
    const qint64 owed = backOffice_.outbox().journalRead(
        [](sqlite3* db) { return journal::countAt(db, movement::Play, movement::CoinOwed); });
    // A non-empty update text goes in front of everything else, even the warning that records
    // cannot be stored.
    const QString update = Updater::StartupStatusText();
    OutboxLabel->setText((update.isEmpty() ? QString() : update + QStringLiteral(" \u00b7 ")) +
                         outboxText(status.waiting, status.unconfirmed, status.lastAnswer, status.storeBroken,
                                    status.refused, owed));
}

void AdminOptionsWindow::UpdateButtonAction()
{
    // Stays open; an update window, if one is offered, opens over it.
    emit updateCheckRequested();
}

// The menu is not closed here; it stays on screen until the reboot takes effect.
void AdminOptionsWindow::RebootButtonAction()
{
    commands_.SudoReboot();
}

void AdminOptionsWindow::EmplOptionsButtonAction()
{
    // Each menu has its own SingleWindow slot, so opening one does not close the other. Closing
    // here first keeps both from being open together.
    closeWindow();
    emit employeeMenuRequested();
}

void AdminOptionsWindow::CloseButtonAction()
{
    closeWindow();
    emit restartRequested();
}

// Toggles free play: reports the change to the back office, closes the menu, changes the setting,
// then tells the status loop. The setting must change before the signal, so that whoever handles
// it sees the new state.
void AdminOptionsWindow::FreePlayButtonAction()
{
    Settings& app = settings_;
    BackOffice& backOffice = backOffice_;
    // A kiosk has no free play.
    if (app.isKiosk())
        return;
    // The record goes first and its outcome does not matter: the local change stands.
    if (!app.FreePlay) {
        // Action "2" reports free play switched on, "25" in the other branch switched off; the
        // second argument is "0" both times.
        backOffice.StaffCardAction(QStringLiteral("2"), QStringLiteral("0"));
        closeWindow();
        app.FreePlay = true;
    } else {
        backOffice.StaffCardAction(QStringLiteral("25"), QStringLiteral("0"));
        closeWindow();
        app.FreePlay = false;
    }
    emit statusLoopHandOver();
}

}  // namespace pellindrow
