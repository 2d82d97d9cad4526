#include "game_io/TicketCounter.h"

#include "base/Log.h"
#include "base/Settings.h"
#include "base/TextValues.h"
#include "game_io/GameLines.h"
#include "game_io/Gpio.h"

#include <algorithm>
#include <cmath>

namespace pellindrow {

namespace {
// The count's last update: the count is over, its payout may start.
const QString kCountEnded = QStringLiteral("CountEnded");
}  // namespace

TicketCounter::TicketCounter(Settings& settings, Host& host, Payout& payout, QObject* parent)
    : QObject(parent), settings_(settings), host_(host), payout_(payout)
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
    return PulseNotch(numericValue(settings_.TicketSpeed));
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
    // A count whose thread is done but whose last update has not landed yet is still
    // going: a new one would continue from the balance before that update.
    if (UITask.isRunning() || counting_)
        return;
    // Stopped here, on the main thread, and not from the task: a stop carried over from
    // the task's thread could land after the count's end and undo the payout it starts.
    // Neither can run before the count's end starts them again.
    CheckingForTicketsTimer.stop();
    ETicketPayoutTimer.stop();
    notchPeriodMs_ = numericValue(settings_.TicketSpeed);
    ticketWorth_ = settings_.EachTicketWorth;
    counting_ = true;
    UITask.Run();
}

// Task thread. Its updates reach the main thread in the order made here, the count's
// end last; the payout and the poll start again only then, on the main thread.
void TicketCounter::UITask_Run(Task& task)
{
    Settings& app = settings_;
    int count = 0;
    bool kiosk = false;
    bool orange = false;
    bool rowKept = true;
    {
        const auto lock = app.sharedLock();
        app.PayingOutNow = true;
        kiosk = app.isKiosk();
    }
    if (kiosk) {
        app.ETicketBarcode = app.SwipedBarcode.get();
        orange = app.FreePlay || app.DisableETicket.get() == QLatin1String("1");
    } else {
        // Who gets the tickets and whether they may have them is the payout's to say,
        // once, as the count begins: a card read meanwhile (a passer-by's balance
        // look-up, a look-up that failed) changes neither.
        const bool continuing = numericValue(app.ETicketBalance) > 0;
        const Payout::Start start = payout_.countBegins(continuing);
        rowKept = start.rowKept;
        const auto lock = app.sharedLock();
        // Tickets still held keep the card they have (a collect swipe may have bound one).
        if (!continuing) {
            app.ETicketBarcode = start.card;
            app.DisableETicket = start.disableETicket;
        }
        orange = !start.mayCredit;
    }
    {
        const auto lock = app.sharedLock();
        // Tickets not yet credited are counted on from. The balance holds their value
        // (tickets x worth), so it is turned back into tickets first; counting on from
        // the value itself would credit the earlier tickets again at every new burst.
        const int worth = ticketWorth_;
        double left = numericValue(app.ETicketBalance);
        if (worth > 0)
            left /= worth;
        count = left > 0 ? static_cast<int>(std::min(std::trunc(left), 2147483646.0)) : 0;
    }
    callLater(10, [this, orange] { host_.countingStarted(orange); }, this);
    host_.setKioskStillAdding(true);

    // A notch whose count could not be kept before its fall is held high: the game has
    // not taken that ticket yet, and the next count's first notch gives it.
    bool held = false;
    if (!kiosk) {
        const double period = notchPeriodMs_;
        const int worth = ticketWorth_;
        // One ticket per notch for as long as the game asks; nothing else runs between
        // the notches but the read, the count, its safe keeping and the posting. A count
        // whose row could not be made gives no notch: the game, still asking, waits
        // for the next poll (the reader is out of service until its store works).
        GPIO::Guarded(QStringLiteral("ticket counting"), [&] {
            while (rowKept && GPIO::DigitalRead(GPIO::TicketRequestPin) == 1) {
                task.CheckKilled();
                ++count;
                // Kept while the line is still high: the game takes the ticket when it
                // falls, so from here on a restart must count it (and bring the line down).
                const QString value = QString::number(static_cast<qint64>(count) * worth);
                bool kept = true;
                const bool given = GameLines::Notch(period, nullptr, [&] {
                    kept = payout_.keepCount(count, value, true);
                    return kept;
                });
                // Not kept: the line stays high and the counting stops; the game, still
                // asking, waits (the reader is out of service until its store works).
                if (!kept) {
                    held = true;
                    break;
                }
                if (!given)
                    break;  // the game did not get this notch: it is not a ticket
                if (!payout_.keepCount(count, value, false)) {
                    task.UpdateUI({{QStringLiteral("ETicket"), count}});
                    break;
                }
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
    // Brought down only by a count that gave notches: a line left high by a reader that
    // died mid-notch belongs to the next notch given, and falls with its count kept.
    if (!held && rowKept)
        GPIO::Guarded(QStringLiteral("ticket counting"), [] { GPIO::DigitalWrite(GPIO::NotchPin, GPIO::Low); });

    // The payout and the poll come back even after a GPIO failure, so the tickets
    // counted are still paid and the reader does not stay in the payout. The count ends
    // on the main thread, behind the count's last update: ended here, a payout falling
    // due in between (a collect swipe's) would pay the balance before that update and
    // the update would then be paid again.
    const int quiet = quietTimeMs();
    task.UpdateUI({{kCountEnded, quiet}});
}

int TicketCounter::quietTimeMs() const
{
    const auto lock = settings_.sharedLock();
    return settings_.RandomPayOut ? settings_.Lenght_RandomPayoutTimer.get() : settings_.Lenght_PayoutTimer.get();
}

void TicketCounter::startPayoutTimer(int quietMs)
{
    ETicketPayoutTimer.setEnabled(true);
    ETicketPayoutTimer.setMode(Timer::Mode::Single);
    ETicketPayoutTimer.setPeriod(quietMs);
    ETicketPayoutTimer.reset();
}

void TicketCounter::UITask_UpdateUI(const QVariantMap& arguments)
{
    const auto ended = arguments.constFind(kCountEnded);
    if (ended != arguments.constEnd()) {
        counting_ = false;
        startPayoutTimer(ended->toInt());
        CheckingForTicketsTimer.start(Timer::Mode::Multiple);
        return;
    }
    const auto it = arguments.constFind(QStringLiteral("ETicket"));
    if (it == arguments.constEnd())
        return;
    settings_.ETicketBalance = QString::number(static_cast<qint64>(it->toInt()) * settings_.EachTicketWorth);
    host_.ticketsCounted();
}

void TicketCounter::ETicketPayoutTimer_Action()
{
    // A collect swipe can start this timer while a new burst is being counted; the
    // task starts it again when it ends, and the payout then takes the whole count.
    if (counting_)
        return;
    payout_.payout();
}

void TicketCounter::RecoveryTicketAdvance()
{
    // While the game is being answered ticket by ticket, notches of the advance would
    // be taken by the game as tickets paid and never counted for the customer.
    if (UITask.isRunning()) {
        DebugMsg(QStringLiteral("RecoveryTicketAdvance: tickets are being counted; no advance"));
        return;
    }
    // The same holds for a game that asks and has not been seen asking yet: looked at
    // before every notch, since it may start asking meanwhile.
    auto asking = [] {
        int request = 0;
        const bool read = GPIO::Guarded(QStringLiteral("the ticket advance"),
                                        [&] { request = GPIO::DigitalRead(GPIO::TicketRequestPin); });
        return !read || request == 1;
    };
    if (asking()) {
        DebugMsg(QStringLiteral("RecoveryTicketAdvance: the game is asking for tickets; they are counted instead"));
        return;
    }
    host_.advanceStarted();
    const double period = numericValue(settings_.TicketSpeed);
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && asking()) {
            DebugMsg(QStringLiteral("RecoveryTicketAdvance: the game is asking for tickets; they are counted instead"));
            break;
        }
        // Looked at once more just before the fall: a game that began asking while the
        // notch was high would take its fall as a ticket paid that nothing counts. The
        // line stays high instead, and the count's first notch gives that ticket.
        bool askedMeanwhile = false;
        const bool given = GameLines::Notch(period, nullptr, [&] {
            askedMeanwhile = asking();
            return !askedMeanwhile;
        });
        if (askedMeanwhile) {
            DebugMsg(QStringLiteral("RecoveryTicketAdvance: the game began asking during a notch; it is held for the count"));
            break;
        }
        if (!given)
            return;
        Clock::instance().yieldThread();
    }
    if (!settings_.OutOfOrder && !settings_.FreePlay)
        host_.advanceEnded();
}

}  // namespace pellindrow
