#include "screens/MainWindow.h"

#include "app/App.h"
#include "backoffice/Reply.h"
#include "game_io/GameLines.h"
#include "game_io/Gpio.h"
#include "game_io/PulseEngine.h"
#include "lighting/APA102.h"

#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QtMath>
#include <QUrl>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

namespace pellindrow {
namespace {

// The screens' pictures, each loaded the first time it is used and kept.
const QPixmap& picture(const QString& path)
{
    static QHash<QString, QPixmap> cache;
    auto it = cache.find(path);
    if (it == cache.end())
        it = cache.insert(path, QPixmap(path));
    return it.value();
}

// The numbers are drawn in Helvetica; boards without it get its metric twin from the
// URW base fonts, so the numbers keep their size and place.
QFont numberFont(int size)
{
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("Helvetica"),
                                   {QStringLiteral("Nimbus Sans"), QStringLiteral("Nimbus Sans L")});
        return true;
    }();
    (void)substituted;
    QFont font(QStringLiteral("Helvetica"));
    font.setBold(true);
    // One point per pixel on the reader's 320x240 screen.
    font.setPixelSize(size);
    return font;
}

// Half a turn as the reader has always drawn it: 3.14157 rad, a hair short of pi.
constexpr double kTurnRadians = 3.14157;

bool isKiosk(const App& app)
{
    return app.GameClass.get() == QLatin1String("5");
}

}  // namespace

// ---------------------------------------------------------------- canvas

ScreenCanvas::ScreenCanvas(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("MainCanvas"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoSystemBackground);
}

void ScreenCanvas::paintEvent(QPaintEvent*)
{
    auto* window = qobject_cast<MainWindow*>(parentWidget());
    if (window && App::exists()) {
        QPainter painter(this);
        window->paintNumbers(painter);
    }
    emit painted();
}

// ---------------------------------------------------------------- window

MainWindow::MainWindow()
    : QWidget(nullptr, Qt::FramelessWindowHint),
      BarcodeTextField(new QLineEdit(this)),
      MainCanvas(new ScreenCanvas(this)),
      AttractHTMLViewer(new QWebEngineView(MainCanvas)),
      DebugTextArea(new QPlainTextEdit(this)),
      ClearHistoryButton(new QPushButton(QStringLiteral("Clear History"), this)),
      EnterPressedButton(new QPushButton(QStringLiteral("?"), this)),
      log_(App::instance().config.logMaxLines)
{
    setObjectName(QStringLiteral("MainWindow"));
    BarcodeTextField->setObjectName(QStringLiteral("BarcodeTextField"));
    AttractHTMLViewer->setObjectName(QStringLiteral("AttractHTMLViewer"));
    DebugTextArea->setObjectName(QStringLiteral("DebugTextArea"));
    ClearHistoryButton->setObjectName(QStringLiteral("ClearHistoryButton"));
    EnterPressedButton->setObjectName(QStringLiteral("EnterPressedButton"));

    resize(319, 590);
    BarcodeTextField->setGeometry(20, 252, 273, 22);
    MainCanvas->setGeometry(0, 0, 320, 240);
    AttractHTMLViewer->setGeometry(0, 0, 320, 244);
    AttractHTMLViewer->hide();
    DebugTextArea->setGeometry(20, 305, 273, 218);
    DebugTextArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DebugTextArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ClearHistoryButton->setGeometry(20, 525, 273, 30);
    EnterPressedButton->setGeometry(20, 276, 273, 27);
    // The card reader types into the field; nothing else takes the focus from it.
    EnterPressedButton->setFocusPolicy(Qt::NoFocus);
    ClearHistoryButton->setFocusPolicy(Qt::NoFocus);
    setFocusProxy(BarcodeTextField);

    log_.attach(DebugTextArea);
    BarcodeTextField->installEventFilter(this);

    connect(ClearHistoryButton, &QPushButton::clicked, this, [this] {
        log_.clear();
        show();
        raise();
    });
    connect(EnterPressedButton, &QPushButton::clicked, this, &MainWindow::EnterPressedButton_Action);
    connect(AttractHTMLViewer, &QWebEngineView::titleChanged, this, &MainWindow::AttractHTMLViewer_TitleChanged);
    connect(AttractHTMLViewer, &QWebEngineView::loadFinished, this, [this](bool) {
        // Every title the page reported while it first loaded was that load's one change.
        attractLoaded_ = true;
        if (PageChangeEventCount == 0)
            PageChangeEventCount = 1;
    });

    connect(&AddMoreTimer, &Timer::action, this, &MainWindow::AddMoreTimer_Action);
    connect(&ThankYouTimer, &Timer::action, this, &MainWindow::ThankYouTimer_Action);
    connect(&CheckBalanceTimer, &Timer::action, this, &MainWindow::CheckBalanceTimer_Action);
    connect(&YouHaveTimer, &Timer::action, this, &MainWindow::YouHaveTimer_Action);
    connect(&CardNotValidTimer, &Timer::action, this, &MainWindow::CardNotValidTimer_Action);
    connect(&PleaseWaitTimer, &Timer::action, this, &MainWindow::PleaseWaitTimer_Action);
    connect(&NotConnectedTimer2, &Timer::action, this, &MainWindow::NotConnectedTimer2_Action);
    connect(&CongratsTimer, &Timer::action, this, &MainWindow::CongratsTimer_Action);
    connect(&CheckingForTicketsTimer, &Timer::action, this, &MainWindow::CheckingForTicketsTimer_Action);
    connect(&ETicketPayoutTimer, &Timer::action, this, &MainWindow::ETicketPayoutTimer_Action);
    connect(&MainStatusCheckTimer, &Timer::action, this, &MainWindow::MainStatusCheckTimer_Action);

    UITask.RunHandler = [this](Task& task) { UITask_Run(task); };
    connect(&UITask, &Task::UpdateUIEvent, this, &MainWindow::UITask_UpdateUI);
}

MainWindow::~MainWindow() = default;

// ---------------------------------------------------------------- opening and closing

void MainWindow::Open()
{
    App& app = App::instance();
    app.DebugMsg(QStringLiteral("MainWindow open event fired"));
    App::PlaceTopLeft(this);
    const bool debug = app.Debug;
    setFixedSize(319, debug ? 590 : 320);
    DebugTextArea->setVisible(debug);
    ClearHistoryButton->setVisible(debug);
    setBackdrop(QStringLiteral("CardReader_Background_Main"));

    const QString page = app.config.attractPageFile();
    if (QFile::exists(page))
        AttractHTMLViewer->load(QUrl::fromLocalFile(page));

    // Without the game's lines the opening ends here, as any event does when a GPIO
    // call fails; the failure is in the log and on standard error.
    if (!GPIO::Guarded(QStringLiteral("the opening of the main window"), [&] { app.SetUpGPIO(); }))
        return;
    gameLinesReady_ = true;

    if (app.CoinReverse)
        callLater(750, &MainWindow::CoinUp);
    if (!app.OutOfOrder && isKiosk(app)) {
        app.DebugMsg(QStringLiteral("StartPollingKioskTimers Main Window Open Event"));
        ElautKioskStart();
    }
    CheckingForTicketsTimer.start(Timer::Mode::Multiple);
    MainStatusCheckTimer.start(Timer::Mode::Multiple);
    if (!isKiosk(app))
        callLater(3000, [this] { RecoveryTicketAdvance(); }, this);

    if (app.OutOfOrder) {
        Show_OutOfOrder();
    } else if (app.FreePlay) {
        app.DebugMsg(QStringLiteral("in FreePlay"));
        Show_FreePlay();
        Finish();
    } else {
        if (numericValue(app.ETicketBalance) > 0)
            setKioskStillAdding();
        Show_Main();
        Finish();
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!closed_ && App::exists()) {
        closed_ = true;
        App& app = App::instance();
        CheckingForTicketsTimer.setEnabled(false);
        CheckBalanceTimer.setMode(Timer::Mode::Off);
        MainStatusCheckTimer.stop();
        if (isKiosk(app))
            ElautKioskShutDown();
        // A count in progress ends with the window (at most one notch from now); the
        // counts it posted are still delivered and stay in App.ETicketBalance, from
        // which the next count continues.
        UITask.Kill();
        UITask.wait();
    }
    QWidget::closeEvent(event);
}

void MainWindow::CloseAppRestart()
{
    // Closing destroys this window; nothing below touches it.
    App& app = App::instance();
    app.CloseMainWindow();
    APA102::StopReset();
    Clock::instance().sleepMs(500);
    APA102::ShutDown();
    app.Startup();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == BarcodeTextField && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The card reader ends a read with Return (13) or Enter (3).
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->text() == QStringLiteral("\x03")) {
            if (EnterPressedButton->isEnabled())
                EnterPressedButton->click();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            App::instance().CloseMainWindow();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- card flow

void MainWindow::Finish()
{
    BarcodeTextField->setText(QString());
    BarcodeTextField->setFocus();
}

void MainWindow::EnterPressedButton_Action()
{
    App& app = App::instance();
    const QString card = BarcodeTextField->text();

    if (app.Showing_NotConnected && card.size() <= 12) {
        CloseAppRestart();
        return;
    }
    if (StaffCardCheck(card))
        return;
    if (app.Showing_OutOfOrder) {
        OutOfOrderRead();
        return;
    }
    if (app.Showing_FreePlay) {
        FreePlayRead();
        return;
    }
    if (app.Showing_CheckBalance) {
        CheckBalanceRead(card);
        return;
    }
    if (!app.Showing_SwipeToCollect) {
        if (PlayRead(card))
            CommonEnd();
        return;
    }
    CollectRead(card);
}

// Administrator first, then employee; each check makes its own lookup.
bool MainWindow::StaffCardCheck(const QString& card)
{
    if (card.size() != 8)
        return false;
    App& app = App::instance();
    struct Level {
        const char* access;
        const std::function<void()>& open;
        const char* name;
    };
    const Level levels[] = {{"1", openAdminOptions, "administrator"}, {"2", openEmployeeOptions, "employee"}};
    for (const Level& level : levels) {
        const QString status = app.StaffPermitted(app.StaffCardLookup(card), QString::fromLatin1(level.access));
        if (!sameWord(status, QStringLiteral("True")))
            continue;
        if (level.open) {
            hide();
            level.open();
        } else {
            app.DebugMsg(QStringLiteral("%1 options window not built yet").arg(QLatin1String(level.name)));
        }
        Finish();
        return true;
    }
    return false;
}

void MainWindow::OutOfOrderRead()
{
    BarcodeTextField->setEnabled(true);
    EnterPressedButton->setEnabled(true);
    Finish();
}

void MainWindow::FreePlayRead()
{
    if (gameLinesReady())
        callLater(750, &MainWindow::CoinUp);
    BarcodeTextField->setEnabled(true);
    EnterPressedButton->setEnabled(true);
    Finish();
}

void MainWindow::CheckBalanceRead(const QString& card)
{
    App& app = App::instance();
    const bool otherCardPaid = app.PayingOutNow && card != app.ETicketBarcode.get();
    if (otherCardPaid || numericValue(card) < 1 || ETicketPayoutTimer.mode() != Timer::Mode::Off) {
        Show_PleaseWait();
        return;
    }
    app.SwipedBarcode = card;
    app.GetBalanceAndETicket(app.SwipedBarcode);
    CheckBalanceTimer.stop();
    Show_YouHave();
}

// A play from the main screen (or any screen that takes reads besides the special
// ones). Returns true when the common end follows.
bool MainWindow::PlayRead(const QString& card)
{
    App& app = App::instance();
    const bool otherCardPaid = app.PayingOutNow && card != app.ETicketBarcode.get();
    if (otherCardPaid || numericValue(card) < 1) {
        if (!isKiosk(app))
            Show_PleaseWait();
        return true;
    }
    // A kiosk takes no plays from a card read here.
    if (isKiosk(app)) {
        app.ETicketBarcode = App::NotBeenSwiped;
        app.SwipedBarcode = App::NotBeenSwiped;
        return true;
    }
    // A play the game cannot be credited for is not charged.
    if (!gameLinesReady()) {
        Show_PleaseWait();
        return true;
    }
    app.SwipedBarcode = card;
    const QString bcode = app.SwipedBarcode;
    app.GetBalanceAndDisableETicket(bcode);
    if (app.DisableETicket.get() == QLatin1String("1") && app.GameClass.get() == QLatin1String("2")) {
        Show_CardNotValid();
        return false;
    }

    if (app.FreeCoinUps > 0) {
        // All scheduled now, so they run back to back about 750 ms from now.
        for (int i = 0; i < app.FreeCoinUps; ++i)
            callLater(750, &MainWindow::CoinUp);
        app.AddCourtesyTrans(bcode);
        app.FreeCoinUps = 0;
        app.GetBalance(bcode);
        Show_Main();
        Finish();
        return false;
    }

    app.TransTotal = app.Price1_1;
    app.TransQty = QStringLiteral("1");
    app.DebugMsg(QStringLiteral("Made it right before addtrans"));
    if (numericValue(app.TransTotal) > numericValue(app.CardBalance)) {
        Show_AddMore();
        return true;
    }
    app.DebugMsg(QStringLiteral("next line addtrans") + bcode + QStringLiteral("total:") + app.TransTotal +
                 QStringLiteral("qty") + app.TransQty);
    app.AddTrans(bcode, app.TransTotal, app.TransQty);
    // The coin-up does not wait for the charge's outcome.
    callLater(750, &MainWindow::CoinUp);
    app.GetBalance(bcode);
    Show_ThankYou();
    return true;
}

void MainWindow::CollectRead(const QString& card)
{
    App& app = App::instance();
    app.SwipedBarcode = card;
    const QString bcode = app.SwipedBarcode;
    app.DebugMsg(QStringLiteral("GotBarcode"));
    app.GetBalanceAndDisableETicket(bcode);
    app.DebugMsg(QStringLiteral("GetBalanceandDisableETicket has been called "));
    app.DebugMsg(QStringLiteral("AppDisableETicket:") + app.DisableETicket.get());
    app.DebugMsg(QStringLiteral("App.LiveCard:") + app.LiveCard);

    const bool disabled = app.DisableETicket.get() == QLatin1String("1");
    if (app.LiveCard == QLatin1String("0") || disabled) {
        app.DebugMsg(QStringLiteral("no active card confirmed or Eticket disabled"));
        if (disabled)
            Show_CardNotValid();
        else
            Show_PleaseWait();
        app.DebugMsg(QStringLiteral("starting timers from enterpressed"));
        app.DisableETicket = QStringLiteral("0");
        app.ETicketBalance = QStringLiteral("0");
        app.ETicketBarcode = App::NotBeenSwiped;
        app.SwipedBarcode = App::NotBeenSwiped;
        // The tickets are dropped, so no payout is waiting any more; left set, every
        // later play would be refused as a card other than the one being paid.
        app.PayingOutNow = false;
        if (isKiosk(app)) {
            app.ETicketBalance = QStringLiteral("0");
            setKioskStillAdding();
            ElautKioskStart();
        }
        CheckingForTicketsTimer.start(Timer::Mode::Multiple);
        app.DebugMsg(QStringLiteral("returning"));
        return;
    }

    app.ETicketBarcode = bcode;
    app.DebugMsg(QStringLiteral("ETicketBarcode:") + app.ETicketBarcode.get());
    if (!isKiosk(app)) {
        Show_Main();
        callLater(50, &APA102::RainbowCycle, this);
    } else {
        ElautPleaseWait();
    }
    ETicketPayoutTimer.setEnabled(true);
    ETicketPayoutTimer.setMode(Timer::Mode::Single);
    ETicketPayoutTimer.setPeriod(50);
    ETicketPayoutTimer.reset();
}

bool MainWindow::gameLinesReady()
{
    if (!gameLinesReady_)
        App::instance().DebugMsg(QStringLiteral("no coin-up: the game's GPIO lines were not set up"));
    return gameLinesReady_;
}

void MainWindow::CommonEnd()
{
    App& app = App::instance();
    if (app.SwipeToCollect) {
        // Tickets the coming game wins wait for a swipe instead of going to this card.
        app.ETicketBarcode = App::NotBeenSwiped;
        app.SwipedBarcode = App::NotBeenSwiped;
    }
    Finish();
}

// ---------------------------------------------------------------- coin-up

void MainWindow::CoinUp()
{
    if (!App::exists())
        return;
    App& app = App::instance();
    callLater(50, &APA102::GreenFlash);
    PulseEngine::instance().submit(GameLines::CoinUpTrain(app), [](const PulseResult& result) {
        // Pulse thread. A train stopped by a GPIO failure schedules no idle effect.
        if (!result.completed)
            return;
        callLater(0, [] {
            if (!App::exists())
                return;
            const bool freePlay = App::instance().FreePlay;
            callLater(2000, freePlay ? &APA102::OrangeSolid : &APA102::RainbowCycle);
        });
    });
}

// ---------------------------------------------------------------- screens

void MainWindow::clearCoreFlags()
{
    App& app = App::instance();
    app.Showing_Main = false;
    app.Showing_AddMore = false;
    app.Showing_CheckBalance = false;
    app.Showing_Congrats = false;
    app.Showing_ThankYou = false;
    app.Showing_YouHave = false;
    app.Showing_PleaseWait = false;
    app.Showing_SwipeToCollect = false;
    app.Showing_OutOfOrder = false;
    app.Showing_Multiplier = false;
}

void MainWindow::enableInput()
{
    BarcodeTextField->setEnabled(true);
    EnterPressedButton->setEnabled(true);
    BarcodeTextField->setText(QString());
    BarcodeTextField->setFocus();
}

void MainWindow::disableInput()
{
    BarcodeTextField->setEnabled(false);
    EnterPressedButton->setEnabled(false);
}

void MainWindow::setBackdrop(const QString& pictureName)
{
    backdropName_ = pictureName;
    backdrop_ = picture(App::instance().PicturePath(pictureName));
    update();
}

void MainWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!backdrop_.isNull()) {
        painter.drawPixmap(0, 0, backdrop_);
        return;
    }
    // A picture missing from the build: a plain screen that still says which it is.
    painter.fillRect(QRect(0, 0, 320, 240), QColor(20, 26, 82));
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 320, 240), Qt::AlignCenter | Qt::TextWordWrap, backdropName_);
}

void MainWindow::setKioskStillAdding()
{
    App::instance().DebugMsg(QStringLiteral("Elaut.StillAdding: kiosk link not built yet"));
}

void MainWindow::Show_AddMore()
{
    App& app = App::instance();
    clearCoreFlags();
    callLater(2, &APA102::RedFlash, this);
    app.Showing_AddMore = true;
    disableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Add_More_You_Have"));
    AddMoreTimer.start(Timer::Mode::Single);
}

void MainWindow::Show_CardNotValid()
{
    App& app = App::instance();
    clearCoreFlags();
    app.Showing_CardNotValid = true;
    disableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Card_Not_Valid"));
    CardNotValidTimer.start(Timer::Mode::Single);
}

void MainWindow::Show_CheckBalance()
{
    App& app = App::instance();
    clearCoreFlags();
    app.Showing_CheckBalance = true;
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Swipe_Card_To_Check_Your_Balance"));
    CheckBalanceTimer.start(Timer::Mode::Single);
    BarcodeTextField->setVisible(false);
    BarcodeTextField->setVisible(true);
    enableInput();
}

void MainWindow::Show_Congrats()
{
    App& app = App::instance();
    // Tickets counted meanwhile do not interrupt these screens.
    if (app.Showing_ThankYou || app.Showing_AddMore || app.Showing_PleaseWait)
        return;
    const bool main = app.Showing_Main;
    const bool congrats = app.Showing_Congrats;
    clearCoreFlags();
    app.Showing_Main = main;
    app.Showing_Congrats = congrats;
    if (!app.Showing_Congrats) {
        app.Showing_Main = false;
        app.Showing_Congrats = true;
        AttractHTMLViewer->hide();
        setBackdrop(app.DisableETicket.get() != QLatin1String("0") ? QStringLiteral("Tickets_Disabled")
                                                                   : QStringLiteral("Congratulations_You_Won"));
    } else {
        Refresh_Congrats();
    }
    CongratsTimer.start(Timer::Mode::Single);
}

void MainWindow::Show_FreePlay()
{
    App& app = App::instance();
    clearCoreFlags();
    callLater(1500, &APA102::OrangeSolid, this);
    app.Showing_FreePlay = true;
    enableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Free_Play"));
}

void MainWindow::Show_Main()
{
    App& app = App::instance();
    app.DebugMsg(QStringLiteral("Method ShowMain called") + QLatin1Char('\r') + QStringLiteral("Device_ID=") +
                 app.Device_Id + QStringLiteral("Location_ID= ") + app.Location_Id);
    if (isKiosk(app) && ElautEnableTimer.mode() == Timer::Mode::Off) {
        app.DebugMsg(QStringLiteral("Show_main starting Kiosk"));
        ElautKioskStart();
    }
    clearCoreFlags();
    app.Showing_FreePlay = false;
    app.Showing_Main = true;
    const bool courtesy = app.FreeCoinUps > 0;
    setBackdrop(courtesy ? QStringLiteral("Courtesy_Plays") : QStringLiteral("CardReader_Background_Main"));
    // The attract page covers the main screen unless courtesy plays are waiting.
    AttractHTMLViewer->setVisible(!courtesy);
    enableInput();
    Finish();
    if (isKiosk(app) && numericValue(app.ETicketBalance) > 0)
        setKioskStillAdding();
}

void MainWindow::Show_NotConnected()
{
    App& app = App::instance();
    clearCoreFlags();
    app.Showing_NotConnected = true;
    enableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Not_connected"));
    NotConnectedTimer2.start(Timer::Mode::Multiple);
}

void MainWindow::Show_OutOfOrder()
{
    App& app = App::instance();
    clearCoreFlags();
    app.Showing_FreePlay = false;
    callLater(50, &APA102::RedSolid, this);
    app.Showing_OutOfOrder = true;
    enableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Out_of_service"));
}

void MainWindow::Show_PleaseWait()
{
    App& app = App::instance();
    clearCoreFlags();
    callLater(2, &APA102::RedFlash, this);
    app.Showing_PleaseWait = true;
    disableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Please_Wait"));
    PleaseWaitTimer.start(Timer::Mode::Single);
}

void MainWindow::Show_SwipeToCollect()
{
    App& app = App::instance();
    CongratsTimer.stop();
    clearCoreFlags();
    app.Showing_SwipeToCollect = true;
    enableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("Swipe_Card_To_Collect_Prize_Tickets"));
}

void MainWindow::Show_ThankYou()
{
    App& app = App::instance();
    const bool showing = app.Showing_ThankYou;
    clearCoreFlags();
    app.Showing_ThankYou = showing;
    if (!showing) {
        app.Showing_ThankYou = true;
        AttractHTMLViewer->hide();
        setBackdrop(QStringLiteral("Thank_You_You_Have"));
    } else {
        Refresh_ThankYou();
    }
    ThankYouTimer.start(Timer::Mode::Single);
}

void MainWindow::Show_YouHave()
{
    App& app = App::instance();
    clearCoreFlags();
    app.Showing_YouHave = true;
    disableInput();
    AttractHTMLViewer->hide();
    setBackdrop(QStringLiteral("You_Have_Balance_Screen"));
    YouHaveTimer.start(Timer::Mode::Single);
}

QRect MainWindow::congratsBand() const
{
    return App::instance().Rotate == 180 ? QRect(0, 60, 320, 90) : QRect(0, 100, 320, 90);
}

QRect MainWindow::thankYouBand() const
{
    return App::instance().Rotate == 180 ? QRect(27, 12, 261, 62) : QRect(26, 167, 270, 67);
}

void MainWindow::Refresh_Congrats()
{
    update(congratsBand());
    MainCanvas->update(congratsBand());
}

void MainWindow::Refresh_ThankYou()
{
    update(thankYouBand());
    MainCanvas->update(thankYouBand());
}

// ---------------------------------------------------------------- painting

void MainWindow::paintNumbers(QPainter& painter)
{
    App& app = App::instance();
    const bool turned = app.Rotate == 180;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    struct Item {
        QString text;
        int size;
        QColor colour;
        int x, y, x180, y180;
    };
    auto draw = [&](const Item& item) {
        const QFont font = numberFont(item.size);
        painter.save();
        painter.setFont(font);
        painter.setPen(item.colour);
        if (turned) {
            painter.translate(item.x180, item.y180);
            painter.rotate(qRadiansToDegrees(kTurnRadians));
        } else {
            painter.translate(item.x, item.y);
        }
        const qreal width = QFontMetricsF(font).horizontalAdvance(item.text);
        painter.drawText(QPointF(-width / 2, 0), item.text);
        painter.restore();
    };
    // Each condition that holds first brings the window back to its corner.
    auto place = [this] { App::PlaceTopLeft(window()); };
    const QColor white(255, 255, 255);
    const QColor black(0, 0, 0);

    if (app.Showing_Main && app.FreeCoinUps > 0) {
        place();
        draw({QString::number(app.FreeCoinUps), 60, white, 160, 216, 160, 24});
    }
    if (app.Showing_ThankYou) {
        place();
        draw({app.CardBalance, 60, white, 160, 216, 160, 24});
    }
    if (app.Showing_AddMore) {
        place();
        draw({app.CardBalance, 60, white, 160, 216, 160, 24});
    }
    if (app.Showing_YouHave) {
        place();
        draw({app.ETicketBalanceCheckAmount, 45, black, 152, 184, 168, 58});
        draw({app.CardBalance, 55, white, 152, 94, 168, 145});
    }
    if (app.Showing_Congrats) {
        place();
        draw({app.ETicketBalance.get(), 50, black, 152, 162, 165, 80});
    }
    if (app.Showing_SwipeToCollect) {
        place();
        draw({app.ETicketBalance.get(), 35, black, 152, 194, 165, 48});
    }
}

// ---------------------------------------------------------------- attract page

void MainWindow::AttractHTMLViewer_TitleChanged(const QString& title)
{
    // The same title reported again is no change.
    if (title == attractTitle_)
        return;
    attractTitle_ = title;
    if (!attractLoaded_) {
        PageChangeEventCount = 1;
        return;
    }
    ++PageChangeEventCount;
    if (PageChangeEventCount > 1)
        Show_CheckBalance();
}

// ---------------------------------------------------------------- screen timers

void MainWindow::AddMoreTimer_Action()
{
    App& app = App::instance();
    app.Showing_AddMore = false;
    callLater(1500, &APA102::RainbowCycle, this);
    AddMoreTimer.stop();
    app.DebugMsg(QStringLiteral("Method AddMoreTimer called Show_Main"));
    Show_Main();
}

void MainWindow::ThankYouTimer_Action()
{
    App& app = App::instance();
    app.Showing_ThankYou = false;
    ThankYouTimer.stop();
    if (app.Showing_Congrats)
        return;
    app.DebugMsg(QStringLiteral("Method ThankYouTimer Show_Main"));
    Show_Main();
}

void MainWindow::CheckBalanceTimer_Action()
{
    App& app = App::instance();
    app.Showing_CheckBalance = false;
    CheckBalanceTimer.stop();
    app.DebugMsg(QStringLiteral("Method CheckBalanceTimer Show_Main"));
    Show_Main();
}

void MainWindow::YouHaveTimer_Action()
{
    App& app = App::instance();
    // The balances shown are wiped so no later paint can show them.
    app.CardBalance = QStringLiteral("0");
    app.ETicketBalanceCheckAmount = QStringLiteral("0");
    app.Showing_YouHave = false;
    if (app.SwipeToCollect) {
        app.ETicketBarcode = App::NotBeenSwiped;
        app.SwipedBarcode = App::NotBeenSwiped;
    }
    YouHaveTimer.stop();
    app.DebugMsg(QStringLiteral("Method YouHaveTimer Show_Main"));
    Show_Main();
}

void MainWindow::NotConnectedTimer2_Action()
{
    App& app = App::instance();
    if (app.IsConnected()) {
        app.Showing_NotConnected = false;
        NotConnectedTimer2.stop();
        app.DebugMsg(QStringLiteral("Method NotConnected2 Timer called Show_Main"));
        Show_Main();
        return;
    }
    app.ResetNetwork();
}

// Where a customer goes after PleaseWait or CardNotValid: back to collecting when a
// swipe-to-collect card was not live, else the main screen.
void MainWindow::PleaseWaitTimer_Action()
{
    App& app = App::instance();
    app.Showing_PleaseWait = false;
    const bool ticketsWaiting = app.SwipeToCollect && app.ETicketBalance.get() != QLatin1String("0");
    callLater(1500, ticketsWaiting ? &APA102::YellowFlash : &APA102::RainbowCycle, this);
    PleaseWaitTimer.stop();
    app.DebugMsg(QStringLiteral("Method PleaseWaitTimer event fired"));
    if (app.LiveCard == QLatin1String("0") && app.SwipeToCollect) {
        app.DebugMsg(QStringLiteral("Method PleaseWaitTimer ShowingSwipetoCollect"));
        Show_SwipeToCollect();
    } else {
        app.DebugMsg(QStringLiteral("Method PleaseWaitTimer Showed main"));
        Show_Main();
    }
}

void MainWindow::CardNotValidTimer_Action()
{
    App& app = App::instance();
    app.Showing_CardNotValid = false;
    CardNotValidTimer.stop();
    app.DebugMsg(QStringLiteral("Method CardNotValidTimer Show_Main"));
    if (app.LiveCard == QLatin1String("0") && app.SwipeToCollect) {
        app.DebugMsg(QStringLiteral("Method PleaseWaitTimer ShowingSwipetoCollect"));
        Show_SwipeToCollect();
    } else {
        app.DebugMsg(QStringLiteral("Method PleaseWaitTimer Showed main"));
        Show_Main();
    }
}

// ---------------------------------------------------------------- status loop

void MainWindow::MainStatusCheckTimer_Action()
{
    App& app = App::instance();
    app.DebugMsg(QStringLiteral("Main Status Loop called"));
    if (app.MainStatusLoopAPISkips == 0) {
        app.DebugMsg(QStringLiteral("Device API looked at"));
        app.DeviceStatusAPI(app.Device_Id);
    } else {
        app.DebugMsg(QStringLiteral("Device API not looked at"));
        if (app.MainStatusLoopAPISkips > 1)
            --app.MainStatusLoopAPISkips;
        else
            app.MainStatusLoopAPISkips = 0;
    }

    bool transition = false;
    if (app.OutOfOrder) {
        app.DebugMsg(QStringLiteral("OutofOrder"));
        if (app.Showing_Main || app.Showing_FreePlay) {
            if (isKiosk(app))
                ElautKioskShutDown();
            Show_OutOfOrder();
            transition = true;
        }
    } else if (app.FreePlay) {
        app.DebugMsg(QStringLiteral("in FreePlay"));
        if (app.Showing_Main || app.Showing_OutOfOrder) {
            Show_FreePlay();
            transition = true;
        }
    } else if (app.Showing_OutOfOrder || app.Showing_FreePlay) {
        app.DebugMsg(QStringLiteral("No longer OutofOrder or FreePlay"));
        Show_Main();
        callLater(50, &APA102::RainbowCycle, this);
        transition = true;
    }
    if (!transition)
        return;
    // After a transition the loop falls back to its slow pace.
    repaint();
    MainStatusCheckTimer.setPeriod(120000);
    MainStatusCheckTimer.reset();
}

// ---------------------------------------------------------------- ticket counting

bool MainWindow::PulseNotch()
{
    return PulseNotch(numericValue(App::instance().TicketSpeed));
}

bool MainWindow::PulseNotch(double periodMs)
{
    return GameLines::Notch(periodMs);
}

void MainWindow::CheckingForTicketsTimer_Action()
{
    App& app = App::instance();
    if (isKiosk(app)) {
        // A kiosk's points are followed through the kiosk link (Elaut.StillAdding),
        // which is not built yet: nothing to poll here.
        return;
    }
    GPIO::Guarded(QStringLiteral("the ticket check"), [this] {
        if (GPIO::DigitalRead(GPIO::TicketRequestPin) == 1)
            EmulateCountTickets();
    });
}

void MainWindow::EmulateCountTickets()
{
    App& app = App::instance();
    app.DebugMsg(QStringLiteral("ui"));
    if (UITask.isRunning())
        return;
    // The task stops these two itself, but from its own thread, so the stop would only
    // land at the main loop's next turn; a payout falling due in between would pay the
    // balance the task is continuing from. Stopped here, neither can run before the
    // task starts them again at its end.
    CheckingForTicketsTimer.stop();
    ETicketPayoutTimer.stop();
    notchPeriodMs_ = numericValue(app.TicketSpeed);
    ticketWorth_ = app.EachTicketWorth;
    counting_ = true;
    UITask.Run();
}

// Task thread. Touches the window only through its timers, whose changes are carried
// to the main thread in the order made here; the screen changes through the updates.
void MainWindow::UITask_Run(Task& task)
{
    App& app = App::instance();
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
        kiosk = app.GameClass.get() == QLatin1String("5");
        orange = app.FreePlay || app.DisableETicket.get() == QLatin1String("1");
    }
    CheckingForTicketsTimer.stop();
    ETicketPayoutTimer.stop();
    callLater(10, orange ? &APA102::OrangeFlash : &APA102::YellowFlash);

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
        callLater(0, [] {
            if (App::exists())
                App::instance().DebugMsg(QStringLiteral("UITask: kiosk points counting not built yet"));
        });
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

void MainWindow::UITask_UpdateUI(const QVariantMap& arguments)
{
    const auto it = arguments.constFind(QStringLiteral("ETicket"));
    if (it == arguments.constEnd())
        return;
    App& app = App::instance();
    app.ETicketBalance = QString::number(static_cast<qint64>(it->toInt()) * app.EachTicketWorth);
    Show_Congrats();
}

// The payout, once the game has been quiet for the payout time (or 50 ms after a
// collect swipe).
void MainWindow::ETicketPayoutTimer_Action()
{
    App& app = App::instance();
    // A collect swipe can start this timer while a new burst is being counted; the
    // task starts it again when it ends, and the payout then takes the whole count.
    if (counting_)
        return;
    const bool freePlay = app.FreePlay;
    const bool ticketsAllowed = app.DisableETicket.get() == QLatin1String("0");
    if (app.SwipeToCollect && app.LiveCard == QLatin1String("0")) {
        Show_SwipeToCollect();
        return;
    }
    if (app.SwipeToCollect && app.ETicketBarcode.get() == App::NotBeenSwiped && !freePlay && ticketsAllowed &&
        app.ETicketBalance.get() != QLatin1String("0")) {
        Show_SwipeToCollect();
        return;
    }
    if (!freePlay && ticketsAllowed) {
        if (isKiosk(app)) {
            app.DebugMsg(QStringLiteral("Calling MainWindow.ElautTransfer"));
            ElautTransfer();
        } else {
            app.AddETicket(app.ETicketBarcode, app.ETicketBalance);
        }
    }
    app.ETicketBalance = QStringLiteral("0");
    if (app.SwipeToCollect) {
        app.ETicketBarcode = App::NotBeenSwiped;
        app.SwipedBarcode = App::NotBeenSwiped;
    }
    ETicketPayoutTimer.stop();
    app.PayingOutNow = false;
}

// Four seconds after the last ticket was shown.
void MainWindow::CongratsTimer_Action()
{
    App& app = App::instance();
    if (app.FreePlay) {
        callLater(1500, &APA102::OrangeSolid, this);
    } else if (!app.SwipeToCollect || app.DisableETicket.get() == QLatin1String("1") ||
               app.ETicketBalance.get() == QLatin1String("0")) {
        callLater(10, &APA102::RainbowCycle, this);
    }
    // else tickets wait for a collect swipe and the counting effect stays on.
    app.Showing_Congrats = false;
    CongratsTimer.stop();
    if (app.OutOfOrder) {
        Show_OutOfOrder();
    } else if (!app.FreePlay) {
        app.DebugMsg(QStringLiteral("Method CongratsTimer called Show_Main"));
        if (isKiosk(app)) {
            app.DebugMsg(QStringLiteral("Congrats setting running EmulateCountTickets"));
            EmulateCountTickets();
        }
        Show_Main();
    } else {
        Show_FreePlay();
    }
}

void MainWindow::RecoveryTicketAdvance()
{
    App& app = App::instance();
    // While the game is being answered ticket by ticket, notches of the advance would
    // be taken by the game as tickets paid and never counted for the customer.
    if (UITask.isRunning()) {
        app.DebugMsg(QStringLiteral("RecoveryTicketAdvance: tickets are being counted; no advance"));
        return;
    }
    APA102::ShutDown();
    for (int i = 0; i < 6; ++i) {
        if (!PulseNotch())
            return;
        Clock::instance().yieldThread();
    }
    if (!app.OutOfOrder && !app.FreePlay)
        APA102::RainbowCycle();
}

// ---------------------------------------------------------------- kiosk link (not built yet)
// The kiosk link comes with its own module; until then each of these only says so in
// the log.

void MainWindow::ElautKioskStart()
{
    App::instance().DebugMsg(QStringLiteral("ElautKioskStart: kiosk link not built yet"));
}

void MainWindow::ElautKioskShutDown()
{
    App::instance().DebugMsg(QStringLiteral("ElautKioskShutDown: kiosk link not built yet"));
}

void MainWindow::ElautPleaseWait()
{
    App::instance().DebugMsg(QStringLiteral("ElautPleaseWait: kiosk link not built yet"));
}

void MainWindow::ElautTransfer()
{
    App::instance().DebugMsg(QStringLiteral("ElautTransfer: kiosk link not built yet"));
}

}  // namespace pellindrow
