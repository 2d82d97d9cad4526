#include "screens/KioskFlow.h"

#include "backoffice/BackOffice.h"
#include "base/Log.h"
#include "base/SystemJournal.h"
#include "base/Settings.h"
#include "base/TextValues.h"
#include "kiosk/KioskSession.h"
#include "screens/MainScreen.h"

#include <QDir>
#include <QFile>

namespace pellindrow {

namespace {
const QString kJustClearedKey = QStringLiteral("kiosk_just_cleared");
}

KioskFlow::KioskFlow(MainScreen& screen, Settings& settings, BackOffice& backOffice, const ElautLineMaker& makeLine,
                     Timer& enableTimer, Timer& pointsTimer)
    : screen_(screen), settings_(settings), backOffice_(backOffice), enableTimer_(enableTimer)
{
    QDir().mkpath(settings_.file.pellindrowDir());
    session_ = std::make_unique<KioskSession>(*this, makeLine(settings_.file.kioskDevice), &enableTimer, &pointsTimer, this);
    connect(&backOffice_.outbox(), &Outbox::movementAnswered, this, &KioskFlow::movementAnswered);
    // A technician who settles the held row's record from outside (the outbox command)
    // changes the store without a movementAnswered; the outbox's status changes then.
    connect(&backOffice_.outbox(), &Outbox::statusChanged, this, [this] {
        const qint64 held = session_->heldRow();
        if (held == 0)
            return;
        const QString answer = backOffice_.outbox().movement(held).answer;
        if (answer == movement::Confirmed || answer == movement::Refused)
            session_->pointsAnswered(held, answer);
    });
}

KioskFlow::~KioskFlow()
{
    // The session goes before the window's timers it runs on.
    session_.reset();
}

void KioskFlow::open()
{
    const QList<Movement> open = backOffice_.outbox().journalRead([](sqlite3* db) {
        return journal::rows(db, QStringLiteral("kind=? AND step=?"), {movement::Kiosk, movement::Read});
    });
    for (const Movement& row : open) {
        // One payout's points at a time, the oldest first; the session holds it.
        session_->holdForAnswer(row.id, row.amount);
        if (row.answer == movement::Confirmed || row.answer == movement::Refused)
            session_->pointsAnswered(row.id, row.answer);
        else
            log(QStringLiteral("kiosk: %1 points for card %2 wait for the back office's answer").arg(row.amount, row.card));
        // A refused row lets go of the machine at once. A newer row behind it (a later
        // payout made while its "left" could not be written) is then taken too: left
        // open, it would be cleared again at some later restart, with whatever has been
        // won on the machine since, and without credit.
        if (session_->heldRow() == row.id)
            break;
    }
    if (!settings_.OutOfOrder) {
        DebugMsg(QStringLiteral("StartPollingKioskTimers Main Window Open Event"));
        start();
    }
}

void KioskFlow::start()
{
    {
        std::lock_guard lock(deviceMutex_);
        device_ = settings_.Device_Id;
    }
    session_->ElautKioskStart();
}

void KioskFlow::shutDown()
{
    session_->ElautKioskShutDown();
}

void KioskFlow::pleaseWait()
{
    session_->ElautPleaseWait();
}

void KioskFlow::transfer()
{
    {
        std::lock_guard lock(deviceMutex_);
        device_ = settings_.Device_Id;
    }
    session_->ElautTransfer();
}

void KioskFlow::mainShown()
{
    if (enableTimer_.mode() == Timer::Mode::Off) {
        DebugMsg(QStringLiteral("Show_main starting Kiosk"));
        start();
    }
    if (numericValue(settings_.ETicketBalance) > 0)
        setStillAdding(true);
}

void KioskFlow::setStillAdding(bool on)
{
    session_->setStillAdding(on);
}

bool KioskFlow::stillAdding() const
{
    return session_->StillAdding();
}

QString KioskFlow::getPoints(const QString& balanceBefore)
{
    return session_->GetPoints(balanceBefore);
}

void KioskFlow::setPointsPoll(bool on)
{
    session_->ElautGetPointsTimer.setMode(on ? Timer::Mode::Multiple : Timer::Mode::Off);
}

void KioskFlow::movementAnswered(qint64 id)
{
    if (id == 0 || id != session_->heldRow())
        return;
    session_->pointsAnswered(id, backOffice_.outbox().movement(id).answer);
}

// ---------------------------------------------------------------- KioskHost

void KioskFlow::log(const QString& message)
{
    DebugMsg(message);
}

void KioskFlow::showMessage(const QString& text)
{
    screen_.view_.showMessage(text);
}

void KioskFlow::showOutOfOrderScreen()
{
    screen_.Show_OutOfOrder();
}

// The please-wait picture while a kiosk's points are moved: no timer (the transfer
// starts it when done) and no LED effect.
void KioskFlow::showKioskPleaseWaitScreen()
{
    screen_.clearCoreFlags();
    settings_.Showing_PleaseWait = true;
    screen_.disableInput();
    screen_.setBackdrop(QStringLiteral("Please_Wait"));
    screen_.setAttractVisible(false);
}

void KioskFlow::showMainWindow()
{
    screen_.view_.showWindow();
}

void KioskFlow::startPleaseWaitTimer()
{
    screen_.PleaseWaitTimer.start(Timer::Mode::Single);
}

void KioskFlow::setStatusLoopPeriod(int ms)
{
    screen_.MainStatusCheckTimer.setPeriod(ms);
    screen_.MainStatusCheckTimer.reset();
}

QString KioskFlow::eTicketBalance() const
{
    return settings_.ETicketBalance;
}

void KioskFlow::setETicketBalance(const QString& value)
{
    settings_.ETicketBalance = value;
}

QString KioskFlow::eTicketBarcode() const
{
    return settings_.ETicketBarcode;
}

void KioskFlow::unbindCards()
{
    settings_.UnbindCards();
}

bool KioskFlow::outOfOrder() const
{
    return settings_.OutOfOrder;
}

void KioskFlow::takeOutOfOrder()
{
    settings_.OutOfOrder = true;
    settings_.MainStatusLoopAPISkips = 3;
}

// The kiosk link's thread.
qint64 KioskFlow::recordPoints(const QString& barcode, const QString& points)
{
    QString device;
    {
        std::lock_guard lock(deviceMutex_);
        device = device_;
    }
    return backOffice_.RecordKioskPoints(barcode, points, device).movement;
}

QString KioskFlow::answerFor(qint64 row)
{
    return backOffice_.outbox().movement(row).answer;
}

bool KioskFlow::pointsCleared(qint64 row, bool acknowledged, const QString& justCleared)
{
    if (!backOffice_.outbox().journalWrite([row, &justCleared](sqlite3* db) {
            return journal::setStep(db, row, movement::Cleared) && journal::setText(db, kJustClearedKey, justCleared);
        }))
        return false;
    // Said once, when the row is settled (a write that fails is tried again).
    if (!acknowledged)
        JournalMsg(QStringLiteral("kiosk: the machine did not acknowledge the clear of row %1; its points were transferred")
                       .arg(row),
                   LogPriority::Warning);
    return true;
}

void KioskFlow::pointsLeft(qint64 row)
{
    backOffice_.outbox().journalWrite([row](sqlite3* db) { return journal::setStep(db, row, movement::Left); });
}

QString KioskFlow::loadJustCleared()
{
    const QString kept =
        backOffice_.outbox().journalRead([](sqlite3* db) { return journal::text(db, kJustClearedKey); });
    // An older reader kept the guard in a file of its own. Its value comes into the
    // journal once, so an upgrade keeps the check; the file goes only once the journal
    // holds it (or holds a guard of its own already).
    const QString file = settings_.file.pellindrowDir() + QStringLiteral("/kiosk-cleared-points");
    QFile old(file);
    if (!old.exists())
        return kept;
    if (!old.open(QIODevice::ReadOnly)) {
        JournalMsg(QStringLiteral("kiosk: %1 cannot be read; left in place").arg(file), LogPriority::Warning);
        return kept;
    }
    const QString value = QString::fromLatin1(old.readAll()).trimmed();
    old.close();
    if (numericValue(value) > 0 && numericValue(kept) <= 0) {
        if (!keepJustCleared(value)) {
            // Checked from memory this time; taken over at the next start.
            JournalMsg(QStringLiteral("kiosk: JustClearedBalance %1 of %2 cannot be written to the journal yet").arg(value, file),
                       LogPriority::Warning);
            return value;
        }
        JournalMsg(QStringLiteral("kiosk: JustClearedBalance %1 taken over from %2").arg(value, file), LogPriority::Info);
        QFile::remove(file);
        return value;
    }
    QFile::remove(file);
    return kept;
}

// The kiosk link's thread.
bool KioskFlow::keepJustCleared(const QString& value)
{
    return backOffice_.outbox().journalWrite([&value](sqlite3* db) { return journal::setText(db, kJustClearedKey, value); });
}

}  // namespace pellindrow
