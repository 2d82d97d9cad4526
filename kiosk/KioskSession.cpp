#include "kiosk/KioskSession.h"

#include "backoffice/Journal.h"
#include "base/TextValues.h"

namespace pellindrow {

KioskSession::KioskSession(KioskHost& host, std::unique_ptr<ElautLine> line, Timer* enableTimer, Timer* pointsTimer,
                           QObject* parent)
    : QObject(parent),
      ownEnableTimer_(enableTimer ? nullptr : std::make_unique<Timer>(1000, this)),
      ownPointsTimer_(pointsTimer ? nullptr : std::make_unique<Timer>(5000, this)),
      ElautEnableTimer(enableTimer ? *enableTimer : *ownEnableTimer_),
      ElautGetPointsTimer(pointsTimer ? *pointsTimer : *ownPointsTimer_),
      host_(host)
{
    link_ = std::make_unique<KioskLink>(std::move(line), static_cast<Elaut::Host&>(*this));

    connect(&ElautEnableTimer, &Timer::action, this, &KioskSession::enableTick);
    connect(&ElautGetPointsTimer, &Timer::action, this, &KioskSession::pollTick);
}

KioskSession::~KioskSession()
{
    // Timers of the window outlive the session: they must not call into it.
    disconnect(&ElautEnableTimer, nullptr, this, nullptr);
    disconnect(&ElautGetPointsTimer, nullptr, this, nullptr);
    ElautEnableTimer.stop();
    ElautGetPointsTimer.stop();
    // Jobs still queued finish while the session is whole; what they hand to the main
    // thread afterwards is dropped.
    link_.reset();
}

void KioskSession::toMain(std::function<void()> fn)
{
    callLater(0, std::move(fn), this);
}

// The link's thread: everything the protocol reports goes over to the main thread.
void KioskSession::log(const QString& text)
{
    toMain([this, text] { host_.log(text); });
}

void KioskSession::offline(int errorPass)
{
    toMain([this, errorPass] { ElautKioskOffline(errorPass); });
}

void KioskSession::restartPollsLater(int ms)
{
    callLater(ms, [this] { ElautMethodtoDelayStartUpdatePointsTimer(); }, this);
}

void KioskSession::ElautKioskStart()
{
    host_.log(QStringLiteral("Method KioskStart called"));
    link_->post([this](Elaut& e) {
        if (!e.line().open())
            toMain([this] { host_.showMessage(QStringLiteral("unable to open serial port")); });
        e.resetForStart();
    });
    if (held_ != 0) {
        // The machine holds points the back office has not answered for yet: it stays
        // disabled, so nobody plays on with them.
        host_.log(QStringLiteral("kiosk: points of row %1 wait for the back office; the machine stays disabled").arg(held_));
        return;
    }
    // No pause of the main thread after starting: the enable timer's first tick is a
    // second away anyway, and the screen keeps painting meanwhile.
    ElautEnableTimer.setMode(Timer::Mode::Multiple);
}

void KioskSession::enableTick()
{
    if (enableQueued_ || held_ != 0)
        return;
    enableQueued_ = true;
    link_->post([this](Elaut& e) {
        if (e.line().open()) {
            // Not enabled while the last credited transfer has not been seen cleared:
            // points a player won meanwhile could not be told from those, and would be
            // reset by staff without credit. Disabled, the machine can only show those.
            if (numericValue(e.JustClearedBalance()) > 0) {
                const bool uncleared = e.GetPoints(QStringLiteral("0")).uncleared;
                if (uncleared || numericValue(e.JustClearedBalance()) > 0) {
                    toMain([this, uncleared] {
                        enableQueued_ = false;
                        if (uncleared)
                            this->uncleared();
                    });
                    return;
                }
            }
            e.Enable();
            if (!e.GettingPoints) {
                e.GettingPoints = true;
                toMain([this] {
                    host_.log(QStringLiteral("update points timer on"));
                    callLater(2000, [this] { ElautMethodtoDelayStartUpdatePointsTimer(); }, this);
                });
            }
        }
        toMain([this] { enableQueued_ = false; });
    });
}

void KioskSession::ElautMethodtoDelayStartUpdatePointsTimer()
{
    if (held_ != 0)
        return;
    ElautEnableTimer.setMode(Timer::Mode::Multiple);
    ElautGetPointsTimer.setMode(Timer::Mode::Multiple);
}

void KioskSession::pollTick()
{
    if (pollQueued_)
        return;
    pollQueued_ = true;
    const QString balance = host_.eTicketBalance();
    link_->post([this, balance](Elaut& e) {
        if (!e.line().open()) {
            toMain([this] { pollQueued_ = false; });
            return;
        }
        const Elaut::Points result = e.GetPoints(balance);
        toMain([this, result] { polled(result); });
    });
}

void KioskSession::polled(const Elaut::Points& result)
{
    pollQueued_ = false;
    host_.setETicketBalance(result.points);
    if (result.uncleared)
        uncleared();
    ElautGetPointsTimer.setPeriod(numericValue(host_.eTicketBalance()) > 0 ? 1250 : 3000);
}

// The machine still shows points after a transfer that was credited: take the
// reader out of order until a person has reset the machine.
void KioskSession::uncleared()
{
    // Already out of order for it (the counting task and the poll can both find the
    // points): the link stays down, and the operator is asked once.
    if (host_.outOfOrder()) {
        ElautKioskShutDown();
        host_.setETicketBalance(QStringLiteral("0"));
        return;
    }
    ElautKioskShutDown();
    host_.setETicketBalance(QStringLiteral("0"));
    host_.takeOutOfOrder();
    host_.setStatusLoopPeriod(500);
    host_.showMainWindow();
    for (int i = 0; i < 4; ++i)
        host_.showMessage(QStringLiteral("Reset Yellow Kiosk"));
}

QString KioskSession::GetPoints(const QString& balanceBefore)
{
    const Elaut::Points result = link_->call([balanceBefore](Elaut& e) { return e.GetPoints(balanceBefore); });
    if (!result.uncleared)
        return result.points;
    toMain([this] { uncleared(); });
    return QStringLiteral("0");
}

void KioskSession::ElautPleaseWait()
{
    host_.showKioskPleaseWaitScreen();
}

void KioskSession::ElautTransfer()
{
    host_.log(QStringLiteral("Method ElautTranferCalled called"));
    ElautEnableTimer.setMode(Timer::Mode::Off);
    ElautGetPointsTimer.setMode(Timer::Mode::Off);
    const QString barcode = host_.eTicketBarcode();
    link_->post([this, barcode](Elaut& e) {
        // Let the machine settle after its last points before it is disabled.
        Clock::instance().waitTicks(375);
        const QString points = e.DIsableandGetPoints();
        e.GettingPoints = false;
        const qint64 row = points.isEmpty() ? 0 : host_.recordPoints(barcode, points);
        if (row == 0) {
            // Nothing recorded: the points stay on the machine, offered again later.
            e.FinishTransaction();
            toMain([this] { transactionEnded(); });
            return;
        }
        toMain([this, row, points] {
            holdForAnswer(row, points);
            // The customer is done here; the machine waits for the back office.
            host_.startPleaseWaitTimer();
            // The outbox answers on its own thread and may have done so before the row
            // was held here, when the answer was passed over: look for it now.
            const QString answer = host_.answerFor(row);
            if (answer == movement::Confirmed || answer == movement::Refused)
                pointsAnswered(row, answer);
        });
    });
}

void KioskSession::transactionEnded()
{
    ElautEnableTimer.setMode(Timer::Mode::Multiple);
    host_.startPleaseWaitTimer();
}

void KioskSession::holdForAnswer(qint64 row, const QString& points)
{
    held_ = row;
    heldPoints_ = points;
    ElautEnableTimer.setMode(Timer::Mode::Off);
    ElautGetPointsTimer.setMode(Timer::Mode::Off);
}

void KioskSession::pointsAnswered(qint64 row, const QString& answer)
{
    // One answer moves a row once: the answer a restart finds in the journal and the
    // same answer arriving from the outbox must not transfer and clear twice.
    if (row != held_ || clearing_)
        return;
    if (answer == movement::Confirmed) {
        clearing_ = true;
        const QString points = heldPoints_;
        link_->post([this, row, points](Elaut& e) {
            // A row a restart found is cleared before the session has opened the line
            // (the machine stays disabled from the start), and Transfer and Clear do
            // not open it themselves.
            e.line().open();
            const bool acknowledged = e.TransferAndClear(points);
            e.FinishTransaction();
            toMain([this, row, acknowledged] { clearedOnMachine(row, acknowledged); });
        });
        return;
    }
    if (answer == movement::Refused) {
        host_.log(QStringLiteral("kiosk: the back office refused the points of row %1; they stay on the machine").arg(row));
        host_.pointsLeft(row);
        held_ = 0;
        heldPoints_.clear();
        link_->post([](Elaut& e) { e.FinishTransaction(); });
        ElautEnableTimer.setMode(Timer::Mode::Multiple);
        return;
    }
    host_.log(QStringLiteral("kiosk: no answer for the points of row %1 yet; the machine stays disabled").arg(row));
}

void KioskSession::clearedOnMachine(qint64 row, bool acknowledged)
{
    // The guard goes with the row: were the row cleared in the journal without it, a
    // restart would enable a machine that kept the credited points, and offer them again.
    if (!host_.pointsCleared(row, acknowledged, link_->JustClearedBalance())) {
        // Until the journal says the points have left the machine, a restart clears it
        // again; nothing new may be won on it before then, so it stays disabled.
        host_.log(QStringLiteral("kiosk: the clear of row %1 could not be written; the machine stays disabled").arg(row));
        callLater(1000, [this, row, acknowledged] { clearedOnMachine(row, acknowledged); }, this);
        return;
    }
    held_ = 0;
    heldPoints_.clear();
    clearing_ = false;
    ElautEnableTimer.setMode(Timer::Mode::Multiple);
}

void KioskSession::ElautKioskOffline(int errorPass)
{
    host_.log(QStringLiteral("Method KioskOffline called"));
    if (errorPass < 5)
        return;
    host_.showOutOfOrderScreen();
    host_.setETicketBalance(QStringLiteral("0"));
    host_.setStatusLoopPeriod(6000);
}

void KioskSession::ElautKioskShutDown()
{
    ElautEnableTimer.setMode(Timer::Mode::Off);
    ElautGetPointsTimer.setMode(Timer::Mode::Off);
    const bool outOfOrder = host_.outOfOrder();
    link_->post([outOfOrder](Elaut& e) {
        e.GettingPoints = false;
        Clock::instance().waitTicks(15);
        // Out of order, the port stays open.
        if (!outOfOrder && e.line().open())
            e.line().drainFlushClose();
    });
}

}  // namespace pellindrow
