#include "app/App.h"
#include "update/UpdateHostApp.h"

#include "app/Clock.h"
#include "app/WaitingWindows.h"
#include "backoffice/HttpClient.h"
#include "game_io/GameLines.h"
#include "backoffice/Outbox.h"
#include "backoffice/Reply.h"
#include "screens/MainWindow.h"

#if __has_include("lighting/APA102.h")
#include "lighting/APA102.h"
#define PELLINDROW_HAVE_LEDS 1
#endif

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <cstdio>
#include <thread>

namespace pellindrow {
namespace {

App* theApp = nullptr;

// Paths go into shell command lines as they are when they hold only plain characters
// (so the reader's usual commands read exactly as designed), quoted otherwise.
QString shellPath(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool trueUnlessZero(const QString& value)
{
    return value != QLatin1String("0");
}

}  // namespace

App::App(Config cfg, QObject* parent) : QObject(parent), config(std::move(cfg))
{
    Q_ASSERT(!theApp);
    theApp = this;
    WebAddress = config.backofficeAddress;
    WebPath = config.backofficePath;
    Debug = config.debug;

    // The outbox keeps the recording requests that the back office did not get; when
    // it fills up, the game stops taking plays rather than lose more.
    OutboxOptions outboxOptions;
    outboxOptions.folder = config.outboxDir();
    outboxOptions.maxRecords = config.outboxMaxRecords;
    outboxOptions.maxETickets = config.outboxMaxETickets;
    outboxOptions.retryFirstMs = config.outboxRetryFirstMs;
    outboxOptions.retryMaxMs = config.outboxRetryMaxMs;
    outbox_ = std::make_unique<Outbox>(outboxOptions);
    outbox_->onLog = [this](const QString& line) { DebugMsg(line); };
    outbox_->onBoundReached = [this](const QString& why) {
        DebugMsg(why);
        OutOfOrder = true;
        if (onOutOfService)
            onOutOfService();
    };
    outbox_->start();
    // By default the out-of-order screen comes up at once on the open main window.
    onOutOfService = [this] {
        if (mainWindow_)
            mainWindow_->Show_OutOfOrder();
    };
}

App::~App()
{
    outbox_.reset();  // stops its sender before anything it reports to goes
    CloseMainWindow();
    ClosePleaseWaitWindow();
    CloseNotConnectedWindow();
    if (theApp == this)
        theApp = nullptr;
}

App& App::instance()
{
    Q_ASSERT(theApp);
    return *theApp;
}

bool App::exists()
{
    return theApp != nullptr;
}

// ---------------------------------------------------------------- lifecycle

void App::Open()
{
    SudoRemove();
    KillPythonAPA102Scripts();
#ifdef PELLINDROW_HAVE_LEDS
    APA102::Init(config.ledScriptDir());
#endif
    Startup();
}

void App::Startup()
{
    BeenThruStartup = false;
    ShowPleaseWaitWindow();
    if (IsBeingUpdated)
        IsBeingUpdated = false;
    if (!IsConnected()) {
        HidePleaseWaitWindow();
        ShowNotConnectedWindow();
        return;
    }
    // An update window that opened while the probe waited keeps the screen.
    if (IsBeingUpdated)
        return;
    if (GetConfiguration(config.deviceCodeOrBoard()) != QLatin1String("1")) {
        // Without a configuration the reader cannot serve: keep retrying like a
        // missing network, so a device registered later comes up by itself.
        DebugMsg(QStringLiteral("configuration request not accepted by the back office"));
        HidePleaseWaitWindow();
        ShowNotConnectedWindow();
        return;
    }
    BeenThruStartup = true;
    Main();
}

void App::Main()
{
#ifdef PELLINDROW_HAVE_LEDS
    APA102::StopReset();
#endif
    // Keeps the please-wait picture up for 4 s while the board settles; no window
    // events are handled meanwhile.
    Clock::instance().waitTicks(240);
    WriteVersion();
#ifdef PELLINDROW_HAVE_LEDS
    APA102::RainbowCycle();
#endif
    UpdateHTMLPrice();
    CloseNotConnectedWindow();
    ClosePleaseWaitWindow();
    CloseMainWindow();
    ShowMainWindow();
}

void App::Close()
{
    // Releasing a prepared update starts its installation.
    UpdateInitiater.reset();
#ifdef PELLINDROW_HAVE_LEDS
    APA102::StopReset();
#endif
}

// ---------------------------------------------------------------- diagnostic log

void App::DebugMsg(const QString& message)
{
    if (!Debug)
        return;
    // A copy for the system journal, one line per message.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QByteArray line =
        (stamp + QStringLiteral(" pellindrow: ") + QString(message).replace(QLatin1Char('\r'), QLatin1Char(' ')))
            .toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
    if (mainWindow_)
        mainWindow_->log().append(message);
    emit debugLine(message);
}

// ---------------------------------------------------------------- requests

QString App::Address(const QString& script, const QString& firstValue,
                     const std::vector<std::pair<QString, QString>>& more) const
{
    return requestAddress(WebAddress, WebPath, script, firstValue, more);
}

HttpReply App::Send(const QString& url, int timeoutSeconds)
{
    HttpReply reply = httpGet(url, timeoutSeconds);
    if (reply.errorCode == HttpOk)
        outbox_->noteAnswer();
    return reply;
}

Outbox& App::outbox() const
{
    return *outbox_;
}

QString App::GetConfiguration(const QString& code)
{
    const HttpReply reply = Send(Address(QStringLiteral("qel_getconfiguration.php?code="), code), 30);
    const QString& r = reply.body;
    if (GetXMLValue(QStringLiteral("<status>"), r) != QLatin1String("1"))
        return QStringLiteral("0");

    const QString speed = GetXMLValue(QStringLiteral("<ticketspeed>"), r);
    if (speed == QLatin1String("2"))
        TicketSpeed = QStringLiteral("240");
    else if (speed == QLatin1String("3"))
        TicketSpeed = QStringLiteral("170");
    else if (speed == QLatin1String("4"))
        TicketSpeed = QStringLiteral("50");
    else
        TicketSpeed = QStringLiteral("340");

    Device_Id = GetXMLValue(QStringLiteral("<device_id>"), r);
    Location_Id = GetXMLValue(QStringLiteral("<location_id>"), r);
    DeviceDescription = GetXMLValue(QStringLiteral("<description>"), r);
    Price1_1 = GetXMLValue(QStringLiteral("<price1_1>"), r);
    Price2_1 = GetXMLValue(QStringLiteral("<price2_1>"), r);
    Price3_1 = GetXMLValue(QStringLiteral("<price3_1>"), r);
    Price4_1 = GetXMLValue(QStringLiteral("<price4_1>"), r);
    LockoutSec = GetXMLValue(QStringLiteral("<lockout_seconds>"), r);
    GameClass = GetXMLValue(QStringLiteral("<gameclassification>"), r);
    CoinPulse = GetXMLValue(QStringLiteral("<coinpulses>"), r);
    CoinSpeed = GetXMLValue(QStringLiteral("<coinspeed>"), r);
    CoinReverse = trueUnlessZero(GetXMLValue(QStringLiteral("<coinreverse>"), r));
    FreePlay = trueUnlessZero(GetXMLValue(QStringLiteral("<freeplay>"), r));

    const QString orientation = GetXMLValue(QStringLiteral("<screenorientation>"), r);
    Rotate = (sameWord(orientation, QStringLiteral("180 Degree")) || orientation == QLatin1String("2")) ? 180 : 0;

    RandomPayOut = trueUnlessZero(GetXMLValue(QStringLiteral("<randompayout>"), r));
    Multiplier = trueUnlessZero(GetXMLValue(QStringLiteral("<swipemultiplier>"), r));
    RevertFree = false;
    // A full outbox keeps the game out of service whatever the back office says.
    OutOfOrder = trueUnlessZero(GetXMLValue(QStringLiteral("<outoforder>"), r)) || outbox_->overBounds();
    BlinkClass = GetXMLValue(QStringLiteral("<activeblinkcolorclass>"), r);
    SwipeToCollect = trueUnlessZero(GetXMLValue(QStringLiteral("<swipetocollect>"), r));
    if (SwipeToCollect)
        RandomPayOut = false;
    // A kiosk always collects by swipe.
    if (GameClass.get() == QLatin1String("5")) {
        SwipeToCollect = true;
        RandomPayOut = false;
    }
    const double worth = numericValue(GetXMLValue(QStringLiteral("<eachticketworth>"), r));
    EachTicketWorth = worth >= 2147483647.0 ? 2147483647 : worth <= -2147483648.0 ? -2147483647 - 1
                                                                                    : static_cast<int>(worth);
    PriceCode = GetXMLValue(QStringLiteral("<pricecode>"), r);
    Showing_FreePlay = false;
    return QStringLiteral("1");
}

void App::DeviceStatusAPI(const QString& device_id)
{
    const HttpReply reply = Send(Address(QStringLiteral("device_api.php?device_id="), device_id), 30);
    const QString f = GetXMLValue(QStringLiteral("<freeplay>"), reply.body);
    const QString o = GetXMLValue(QStringLiteral("<outoforder>"), reply.body);
    if (f == QLatin1String("1"))
        FreePlay = true;
    else if (f == QLatin1String("0"))
        FreePlay = false;
    if (o == QLatin1String("1"))
        OutOfOrder = true;
    else if (o == QLatin1String("0"))
        OutOfOrder = outbox_->overBounds();  // a full outbox keeps the game out of service
    BlinkClass = GetXMLValue(QStringLiteral("<activeblinkcolorclass>"), reply.body);
}

void App::WriteVersion()
{
    Send(Address(QStringLiteral("qel_writeversion.php?device_id="), Device_Id,
                 {{QStringLiteral("&version_num="), VersionNum}}),
         30);
}

// ---------------------------------------------------------------- system commands

int App::RunShell(const QString& commandLine)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commandLine});
    if (!shell.waitForStarted(-1))
        return -1;
    shell.waitForFinished(-1);
    return shell.exitStatus() == QProcess::NormalExit ? shell.exitCode() : -1;
}

bool App::IsConnected()
{
    // The probe lets the event loop run while it waits (timers and an update window
    // may act meanwhile); the request itself runs on a helper thread.
    bool connected = false;
    QEventLoop loop;
    const QString url = config.probeUrl;
    std::thread probe([&connected, &loop, url] {
        connected = httpHeadersArrive(url, 5);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    probe.join();
    return connected;
}

void App::ResetNetwork()
{
    if (ResetNetworkCount > 2)
        return;
    ++ResetNetworkCount;
    SudoNetworkLog();
    SudoNetworkDown();
    callLater(10000, [this] { SudoNetworkUp(); }, this);
}

void App::SudoNetworkLog()
{
    const QString file = shellPath(config.netstatFile());
    const QStringList lines = {
        QStringLiteral("sudo echo '------------Begin---------------'  >> ") + file,
        QStringLiteral("sudo echo $(date). >> ") + file,
        QStringLiteral("sudo echo '------------------------------'  >> ") + file,
        QStringLiteral("sudo ifconfig >> ") + file,
        QStringLiteral("sudo ping -c 3 ") + config.pingAddress + QStringLiteral("  >> ") + file,
        QStringLiteral("sudo ping -c 3 ") + config.pingHost + QStringLiteral(" >> ") + file,
        QStringLiteral("sudo echo '------------End---------------'  >> ") + file,
    };
    for (const QString& line : lines)
        RunShell(line);
}

void App::SudoNetworkDown()
{
    RunShell(QStringLiteral("sudo dhcpcd -k"));
}

void App::SudoNetworkUp()
{
    RunShell(QStringLiteral("sudo dhcpcd"));
}

void App::SudoReboot()
{
    RunShell(QStringLiteral("sudo reboot"));
}

void App::CheckandReset()
{
    // Run as a program, detached: the reader does not wait for it or look at it.
    QProcess::startDetached(config.checkAndResetProgram(), {});
}

void App::SetUpGPIO()
{
    GameLines::SetUpGPIO(*this);
}

void App::GameOff()
{
    GameLines::GameOff(*this);
}

void App::CheckForUpdate()
{
    Updater::CheckForUpdate(*this);
}

// ---------------------------------------------------------------- attract page

void App::UpdateHTMLPrice()
{
    static QString upright;
    static QString turned;
    QString& cached = Rotate != 0 ? turned : upright;
    if (cached.isNull()) {
        QFile file(Rotate != 0 ? QStringLiteral(":/attract/Attract_HTMLTemplate_180.txt")
                               : QStringLiteral(":/attract/Attract_HTMLTemplate.txt"));
        if (file.open(QIODevice::ReadOnly))
            cached = QString::fromUtf8(file.readAll());
        else
            cached = QStringLiteral("");
    }
    QString page = cached;
    const qsizetype at = page.indexOf(QStringLiteral("??????"));
    if (at >= 0) {
        // The price is the back office's text; escaped so it can only ever show as text.
        const QString price = GameClass.get() == QLatin1String("5") ? QStringLiteral(" ") : Price1_1.toHtmlEscaped();
        page.replace(at, 6, price);
    }
    QDir().mkpath(config.pellindrowDir());
    QFile out(config.attractPageFile());
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        DebugMsg(QStringLiteral("attract page cannot be written: ") + config.attractPageFile());
        return;
    }
    out.write(page.toUtf8());
}

// ---------------------------------------------------------------- windows

void App::PlaceTopLeft(QWidget* window)
{
    QScreen* screen = QGuiApplication::screens().value(0);
    const QRect area = screen ? screen->availableGeometry() : QRect();
    window->move(area.left(), area.top());
}

QString App::PicturePath(const QString& name) const
{
    return QStringLiteral(":/pictures/") + name + (Rotate != 0 ? QStringLiteral("_180.png") : QStringLiteral(".png"));
}

MainWindow* App::mainWindow() const
{
    return mainWindow_;
}

PleaseWaitWindow* App::pleaseWaitWindow() const
{
    return pleaseWait_;
}

NotConnectedWindow* App::notConnectedWindow() const
{
    return notConnected_;
}

MainWindow* App::ShowMainWindow()
{
    if (!mainWindow_) {
        mainWindow_ = new MainWindow;
        mainWindow_->Open();
    }
    if (mainWindow_) {
        mainWindow_->show();
        mainWindow_->raise();
        mainWindow_->activateWindow();
    }
    return mainWindow_;
}

void App::ShowPleaseWaitWindow()
{
    if (!pleaseWait_)
        pleaseWait_ = new PleaseWaitWindow;
    pleaseWait_->show();
    pleaseWait_->raise();
}

void App::HidePleaseWaitWindow()
{
    if (pleaseWait_)
        pleaseWait_->hide();
}

void App::ShowNotConnectedWindow()
{
    if (!notConnected_)
        notConnected_ = new NotConnectedWindow;
    notConnected_->show();
    notConnected_->raise();
    // Every showing restarts the retry countdown.
    notConnected_->NotConnectedTimer.start(Timer::Mode::Multiple);
}

namespace {
// Closing destroys the window; the pointer is cleared at once so a new showing
// creates a fresh one even before the old object is gone.
template <typename W>
void closeAndDestroy(QPointer<W>& slot)
{
    QPointer<W> window = slot;
    slot = nullptr;
    if (!window)
        return;
    window->close();
    if (window)
        window->deleteLater();
}
}  // namespace

void App::CloseMainWindow()
{
    const bool wasOpen = mainWindow_ != nullptr;
    closeAndDestroy(mainWindow_);
    if (wasOpen)
        emit mainWindowClosed();
}

void App::ClosePleaseWaitWindow()
{
    closeAndDestroy(pleaseWait_);
}

void App::CloseNotConnectedWindow()
{
    closeAndDestroy(notConnected_);
}

}  // namespace pellindrow

#ifndef PELLINDROW_HAVE_LEDS
// Until the lighting module is built in there are no LED leftovers to clean up.
namespace pellindrow {
void App::KillPythonAPA102Scripts() {}
void App::SudoRemove() {}
}  // namespace pellindrow
#endif
