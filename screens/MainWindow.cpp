#include "screens/MainWindow.h"

#include "base/Log.h"
#include "base/Settings.h"
#include "screens/Windows.h"

#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtMath>

namespace pellindrow {
namespace {

// The reader's screen, at the window's top left; the pictures cover it exactly.
constexpr QRect kScreen(0, 0, 320, 240);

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
    if (window && !window->closed_) {
        QPainter painter(this);
        window->paintNumbers(painter);
    }
    emit painted();
}

// ---------------------------------------------------------------- window

MainWindow::MainWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands,
                       ElautLineMaker makeKioskLine)
    : QWidget(nullptr, Qt::FramelessWindowHint),
      BarcodeTextField(new QLineEdit(this)),
      MainCanvas(new ScreenCanvas(this)),
      AttractHTMLViewer(new QWebEngineView(MainCanvas)),
      DebugTextArea(new QPlainTextEdit(this)),
      ClearHistoryButton(new QPushButton(QStringLiteral("Clear History"), this)),
      EnterPressedButton(new QPushButton(QStringLiteral("?"), this)),
      screen_(std::make_unique<MainScreen>(settings, backOffice, commands, *this, std::move(makeKioskLine))),
      PageChangeEventCount(screen_->PageChangeEventCount),
      AddMoreTimer(screen_->AddMoreTimer),
      ThankYouTimer(screen_->ThankYouTimer),
      CheckBalanceTimer(screen_->CheckBalanceTimer),
      YouHaveTimer(screen_->YouHaveTimer),
      CardNotValidTimer(screen_->CardNotValidTimer),
      PleaseWaitTimer(screen_->PleaseWaitTimer),
      NotConnectedTimer2(screen_->NotConnectedTimer2),
      CongratsTimer(screen_->CongratsTimer),
      CheckingForTicketsTimer(screen_->CheckingForTicketsTimer),
      ETicketPayoutTimer(screen_->ETicketPayoutTimer),
      MainStatusCheckTimer(screen_->MainStatusCheckTimer),
      ElautEnableTimer(screen_->ElautEnableTimer),
      ElautGetPointsTimer(screen_->ElautGetPointsTimer),
      UITask(screen_->UITask),
      settings_(settings)
{
    setObjectName(QStringLiteral("MainWindow"));
    BarcodeTextField->setObjectName(QStringLiteral("BarcodeTextField"));
    AttractHTMLViewer->setObjectName(QStringLiteral("AttractHTMLViewer"));
    DebugTextArea->setObjectName(QStringLiteral("DebugTextArea"));
    ClearHistoryButton->setObjectName(QStringLiteral("ClearHistoryButton"));
    EnterPressedButton->setObjectName(QStringLiteral("EnterPressedButton"));

    resize(319, 590);
    BarcodeTextField->setGeometry(20, 252, 273, 22);
    MainCanvas->setGeometry(kScreen);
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

    DebugTextArea->setMaximumBlockCount(screen_->log().maxLines() + 1);
    DebugTextArea->setPlainText(screen_->log().shown());
    connect(&screen_->log(), &DiagnosticLog::appended, DebugTextArea, &QPlainTextEdit::appendPlainText);
    connect(&screen_->log(), &DiagnosticLog::replaced, DebugTextArea, &QPlainTextEdit::setPlainText);
    BarcodeTextField->installEventFilter(this);

    connect(ClearHistoryButton, &QPushButton::clicked, this, [this] {
        screen_->log().clear();
        show();
        raise();
    });
    connect(EnterPressedButton, &QPushButton::clicked, screen_.get(), &MainScreen::EnterPressedButton_Action);
    connect(AttractHTMLViewer, &QWebEngineView::titleChanged, screen_.get(),
            &MainScreen::AttractHTMLViewer_TitleChanged);
    connect(AttractHTMLViewer, &QWebEngineView::loadFinished, screen_.get(),
            [this](bool) { screen_->AttractHTMLViewer_LoadFinished(); });
}

MainWindow::~MainWindow()
{
    // The screen's timers and task end before the widgets they show on.
    screen_.reset();
}

// ---------------------------------------------------------------- opening and closing

void MainWindow::Open()
{
    Settings& app = settings_;
    DebugMsg(QStringLiteral("MainWindow open event fired"));
    Windows::PlaceTopLeft(this);
    const bool debug = app.Debug;
    setFixedSize(319, debug ? 590 : 320);
    DebugTextArea->setVisible(debug);
    ClearHistoryButton->setVisible(debug);

    const QString page = app.file.attractPageFile();
    if (QFile::exists(page))
        AttractHTMLViewer->load(QUrl::fromLocalFile(page));
    screen_->Open();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!closed_) {
        closed_ = true;
        screen_->Close();
    }
    QWidget::closeEvent(event);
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
            emit closeRequested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- what the screen shows

void MainWindow::setBackdrop(const QString& pictureName)
{
    backdropName_ = pictureName;
    backdrop_ = picture(settings_.PicturePath(pictureName));
    // The picture covers the screen's 320x240 and nothing else: the card field and the
    // technician's log below it need no repaint for a new picture.
    update(kScreen);
}

void MainWindow::setInputEnabled(bool enabled)
{
    BarcodeTextField->setEnabled(enabled);
    EnterPressedButton->setEnabled(enabled);
}

QString MainWindow::cardText() const
{
    return BarcodeTextField->text();
}

void MainWindow::clearCardField()
{
    BarcodeTextField->setText(QString());
    BarcodeTextField->setFocus();
}

void MainWindow::reshowCardField()
{
    BarcodeTextField->setVisible(false);
    BarcodeTextField->setVisible(true);
}

void MainWindow::setAttractVisible(bool visible)
{
    if (visible || !AttractHTMLViewer->isVisible() || !isVisible()) {
        AttractHTMLViewer->setVisible(visible);
        return;
    }
    // Hiding the page makes the browser engine stop drawing it, which takes longer than
    // painting the next screen. The customer who has just swiped waits for that
    // screen, not for the engine: the page steps out of the picture, the screen behind
    // it (whose backdrop is set by now) is painted at once, and the page is hidden after.
    const QPoint at = AttractHTMLViewer->pos();
    AttractHTMLViewer->move(at.x(), at.y() + 2 * height());
    repaint(kScreen);
    AttractHTMLViewer->hide();
    AttractHTMLViewer->move(at);
}

bool MainWindow::renewAttractPage()
{
    QWebEnginePage* page = AttractHTMLViewer->page();
    // A page on screen cannot be discarded, and a view that never loaded has nothing
    // to renew.
    if (page->isVisible() || page->url().isEmpty())
        return false;
    // Discarding frees what the renderer kept for the page (and ends the renderer when
    // no other page uses it); back to active, the page loads its address again, in a
    // fresh renderer, while the view stays hidden.
    page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
    if (page->lifecycleState() != QWebEnginePage::LifecycleState::Discarded)
        return false;  // the engine refused: the page stays as it is
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    return true;
}

void MainWindow::refreshBand(Band band)
{
    const QRect rect = band == Band::Congrats ? congratsBand() : thankYouBand();
    update(rect);
    MainCanvas->update(rect);
}

void MainWindow::repaintNow()
{
    repaint();
}

void MainWindow::hideWindow()
{
    hide();
}

void MainWindow::showWindow()
{
    show();
    raise();
}

void MainWindow::showMessage(const QString& text)
{
    // Each message stays until someone dismisses it; several stack up in order, and
    // the customer screen keeps painting meanwhile.
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->show();
}

QRect MainWindow::congratsBand() const
{
    return settings_.Rotate == 180 ? QRect(0, 60, 320, 90) : QRect(0, 100, 320, 90);
}

QRect MainWindow::thankYouBand() const
{
    return settings_.Rotate == 180 ? QRect(27, 12, 261, 62) : QRect(26, 167, 270, 67);
}

// ---------------------------------------------------------------- painting

void MainWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!backdrop_.isNull()) {
        painter.drawPixmap(0, 0, backdrop_);
        return;
    }
    // A picture missing from the build: a plain screen that still says which it is.
    painter.fillRect(kScreen, QColor(20, 26, 82));
    painter.setPen(Qt::white);
    painter.drawText(kScreen, Qt::AlignCenter | Qt::TextWordWrap, backdropName_);
}

void MainWindow::paintNumbers(QPainter& painter)
{
    const Settings& app = settings_;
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
    auto place = [this] { Windows::PlaceTopLeft(window()); };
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

}  // namespace pellindrow
