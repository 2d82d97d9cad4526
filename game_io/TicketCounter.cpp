#include "game_io/TicketCounter.h"

#include "app/Log.h"
#include "app/Settings.h"
#include "app/TextValues.h"
#include "game_io/GameLines.h"
#include "game_io/Gpio.h"

#include <algorithm>
#include <cmath>

namespace pellindrow {

TicketCounter::TicketCounter(Settings& settings, Host& host, QObject* parent)
    : QObject(parent), settings_(settings), host_(host)
{
    connect(&CheckingForTicketsTimer, &Timer::action, this, &TicketCounter::CheckingForTicketsTimer_Action);
    connect(&ETicketPayoutTimer, &Timer::action, this, &TicketCounter::ETicketPayoutTimer_Action);
    UITask.RunHandler = [this](Task& task) { UITask_Run(task); };
    connect(&UITask, &Task::UpdateUIEvent, this, &TicketCounter::UITask_UpdateUI);
}

TicketCounter::~TicketCounter()
{
    stop();
}

void TicketCounter::stop()
{
    UITask.Kill();
    UITask.wait();
}

bool TicketCounter::PulseNotch()
{
    return PulseNotch(numericValue(Settings::instance().TicketSpeed));
}

bool TicketCounter::PulseNotch(double periodMs)
{
    return GameLines::Notch(periodMs);
}

void TicketCounter::CheckingForTicketsTimer_Action()
{
    if (settings_.isKiosk()) {
        // A kiosk's points are followed through the kiosk link.
        if (host_.kioskStillAdding())
            EmulateCountTickets();
        return;
    }
    GPIO::Guarded(QStringLiteral("the ticket check"), [this] {
        if (GPIO::DigitalRead(GPIO::TicketRequestPin) == 1)
            EmulateCountTickets();
    });
}

void TicketCounter::EmulateCountTickets()
{
    DebugMsg(QStringLiteral("ui"));
    if (UITask.isRunning())
        return;
    // The task stops these two itself, but from its own thread, so the stop would only
    // land at the main loop's next turn; a payout falling due in between would pay the
    // balance the task is continuing from. Stopped here, neither can run before the
    // task starts them again at its end.
    CheckingForTicketsTimer.stop();
    ETicketPayoutTimer.stop();
    notchPeriodMs_ = numericValue(settings_.TicketSpeed);
    ticketWorth_ = settings_.EachTicketWorth;
    counting_ = true;
    UITask.Run();
}

// Task thread. Touches the reader only through the timers, whose changes are carried
// to the main thread in the order made here, and through the updates.
void TicketCounter::UITask_Run(Task& task)
{
    Settings& app = settings_;
    int count = 0;
    bool kiosk = false;
    bool orange = false;
    {
        const auto lock = app.sharedLock();
        app.PayingOutNow = true;
        app.ETicketBarcode = app.SwipedBarcode.get();
        // Tickets not yet credited are counted on from. The balance holds their value
        // (tickets x worth), so it is turned back into tickets first; counting on from
        // the value itself would credit the earlier tickets again at every new burst.
        const int worth = ticketWorth_;
        double left = numericValue(app.ETicketBalance);
        if (worth > 0)
            left /= worth;
        count = left > 0 ? static_cast<int>(std::min(std::trunc(left), 2147483646.0)) : 0;
        kiosk = app.isKiosk();
        orange = app.FreePlay || app.DisableETicket.get() == QLatin1String("1");
    }
    CheckingForTicketsTimer.stop();
    ETicketPayoutTimer.stop();
    callLater(10, [this, orange] { host_.countingStarted(orange); }, this);
    host_.setKioskStillAdding(true);

    if (!kiosk) {
        const double period = notchPeriodMs_;
        // One ticket per notch for as long as the game asks; nothing else runs between
        // the notches but the read, the count and the posting.
        GPIO::Guarded(QStringLiteral("ticket counting"), [&] {
            while (GPIO::DigitalRead(GPIO::TicketRequestPin) == 1) {
                task.CheckKilled();
                ++count;
                if (!PulseNotch(period))
                    break;  // the game did not get this notch: it is not a ticket
                task.UpdateUI({{QStringLiteral("ETicket"), count}});
            }
        });
    } else {
        // The machine is asked while its points grow; its own poll rests meanwhile.
        host_.setKioskPointsPoll(false);
        while (true) {
            task.CheckKilled();
            if (!host_.kioskStillAdding()) {
                host_.setKioskPointsPoll(true);
                break;
            }
            const QString points = host_.kioskGetPoints(app.ETicketBalance);
            app.ETicketBalance = points;
            const double value = numericValue(points);
            count = value > 0 ? static_cast<int>(std::min(std::trunc(value), 2147483646.0)) : 0;
            Clock::instance().sleepMs(500);
            task.UpdateUI({{QStringLiteral("ETicket"), count}});
        }
    }
    GPIO::Guarded(QStringLiteral("ticket counting"), [] { GPIO::DigitalWrite(GPIO::NotchPin, GPIO::Low); });

    // The payout and the poll come back even after a GPIO failure, so the tickets
    // counted are still paid and the reader does not stay in the payout.
    int quiet = 0;
    {
        const auto lock = app.sharedLock();
        quiet = app.RandomPayOut ? app.Lenght_RandomPayoutTimer.get() : app.Lenght_PayoutTimer.get();
    }
    counting_ = false;
    ETicketPayoutTimer.setEnabled(true);
    ETicketPayoutTimer.setMode(Timer::Mode::Single);
    ETicketPayoutTimer.setPeriod(quiet);
    ETicketPayoutTimer.reset();
    CheckingForTicketsTimer.start(Timer::Mode::Multiple);
}

void TicketCounter::UITask_UpdateUI(const QVariantMap& arguments)
{
    const auto it = arguments.constFind(QStringLiteral("ETicket"));
    if (it == arguments.constEnd())
        return;
    settings_.ETicketBalance = QString::number(static_cast<qint64>(it->toInt()) * settings_.EachTicketWorth);
    host_.ticketsCounted();
}

void TicketCounter::ETicketPayoutTimer_Action()
{
    Settings& app = settings_;
    // A collect swipe can start this timer while a new burst is being counted; the
    // task starts it again when it ends, and the payout then takes the whole count.
    if (counting_)
        return;
    const bool freePlay = app.FreePlay;
    const bool ticketsAllowed = app.DisableETicket.get() == QLatin1String("0");
    if (app.SwipeToCollect && app.LiveCard == QLatin1String("0")) {
        host_.showSwipeToCollect();
        return;
    }
    if (app.SwipeToCollect && app.ETicketBarcode.get() == Settings::NotBeenSwiped && !freePlay && ticketsAllowed &&
        app.ETicketBalance.get() != QLatin1String("0")) {
        host_.showSwipeToCollect();
        return;
    }
    if (!freePlay && ticketsAllowed) {
        if (app.isKiosk()) {
            DebugMsg(QStringLiteral("Calling MainWindow.ElautTransfer"));
            host_.kioskTransfer();
        } else {
            host_.creditTickets(app.ETicketBarcode, app.ETicketBalance);
        }
    }
    app.ETicketBalance = QStringLiteral("0");
    if (app.SwipeToCollect) {
        app.ETicketBarcode = Settings::NotBeenSwiped;
        app.SwipedBarcode = Settings::NotBeenSwiped;
    }
    ETicketPayoutTimer.stop();
    app.PayingOutNow = false;
}

void TicketCounter::RecoveryTicketAdvance()
{
    // While the game is being answered ticket by ticket, notches of the advance would
    // be taken by the game as tickets paid and never counted for the customer.
    if (UITask.isRunning()) {
        DebugMsg(QStringLiteral("RecoveryTicketAdvance: tickets are being counted; no advance"));
        return;
    }
    host_.advanceStarted();
    for (int i = 0; i < 6; ++i) {
        if (!PulseNotch())
            return;
        Clock::instance().yieldThread();
    }
    if (!settings_.OutOfOrder && !settings_.FreePlay)
        host_.advanceEnded();
}

}  // namespace pellindrow
