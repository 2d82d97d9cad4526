#pragma once
// The reader's main window: the customer screens in its top 320x240 pixels and, below
// them, the card field, the technician's diagnostic log and its button. It shows what
// its MainScreen decides (the card flow, the screens, their timers, the status loop,
// the ticket counting) and paints the numbers over the screen pictures. Main thread.

#include "screens/MainScreen.h"
#include "screens/ScreenView.h"

#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

class QWebEngineView;

namespace pellindrow {

// The transparent layer over the backdrop on which the numbers of a screen are painted
// (the window's MainCanvas).
class ScreenCanvas : public QWidget {
    Q_OBJECT
public:
    explicit ScreenCanvas(QWidget* parent);

signals:
    // After every paint (main thread); lets a watcher know the screen is on display.
    void painted();

protected:
    void paintEvent(QPaintEvent* event) override;
};

class MainWindow : public QWidget, public ScreenView {
    Q_OBJECT
public:
    // `makeKioskLine`: see MainScreen.
    MainWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands,
               ElautLineMaker makeKioskLine = makeSerialElautLine);
    ~MainWindow() override;

    // The window's open handling; App runs it once when it creates the window.
    void Open();
    // Asks for the main window to close and the application to start over.
    void CloseAppRestart() { emit restartRequested(); }

    // What the window shows, decided below it.
    MainScreen& screen() { return *screen_; }

    // ---- Controls, in creation order ----
    QLineEdit* BarcodeTextField;
    ScreenCanvas* MainCanvas;
    QWebEngineView* AttractHTMLViewer;
    QPlainTextEdit* DebugTextArea;
    QPushButton* ClearHistoryButton;
    QPushButton* EnterPressedButton;

private:
    // Created before the forwarding members below refer into it.
    std::unique_ptr<MainScreen> screen_;

public:
    // ---- The screen's names, as the window's ----
    void Show_AddMore() { screen_->Show_AddMore(); }
    void Show_CardNotValid() { screen_->Show_CardNotValid(); }
    void Show_CheckBalance() { screen_->Show_CheckBalance(); }
    void Show_Congrats() { screen_->Show_Congrats(); }
    void Show_FreePlay() { screen_->Show_FreePlay(); }
    void Show_Main() { screen_->Show_Main(); }
    void Show_NotConnected() { screen_->Show_NotConnected(); }
    void Show_OutOfOrder() { screen_->Show_OutOfOrder(); }
    void Show_PleaseWait() { screen_->Show_PleaseWait(); }
    void Show_SwipeToCollect() { screen_->Show_SwipeToCollect(); }
    void Show_ThankYou() { screen_->Show_ThankYou(); }
    void Show_YouHave() { screen_->Show_YouHave(); }
    void Refresh_Congrats() { screen_->Refresh_Congrats(); }
    void Refresh_ThankYou() { screen_->Refresh_ThankYou(); }
    void EnterPressedButton_Action() { screen_->EnterPressedButton_Action(); }
    void CoinUp() { screen_->CoinUp(); }
    bool PulseNotch() { return screen_->PulseNotch(); }
    void EmulateCountTickets() { screen_->EmulateCountTickets(); }
    void RecoveryTicketAdvance() { screen_->RecoveryTicketAdvance(); }
    void ElautKioskStart() { screen_->ElautKioskStart(); }
    void ElautKioskShutDown() { screen_->ElautKioskShutDown(); }
    void ElautPleaseWait() { screen_->ElautPleaseWait(); }
    void ElautTransfer() { screen_->ElautTransfer(); }
    void AttractHTMLViewer_TitleChanged(const QString& title) { screen_->AttractHTMLViewer_TitleChanged(title); }

    QString backdropName() const { return screen_->backdropName(); }
    DiagnosticLog& log() { return screen_->log(); }
    int& PageChangeEventCount;

    Timer& AddMoreTimer;
    Timer& ThankYouTimer;
    Timer& CheckBalanceTimer;
    Timer& YouHaveTimer;
    Timer& CardNotValidTimer;
    Timer& PleaseWaitTimer;
    Timer& NotConnectedTimer2;
    Timer& CongratsTimer;
    Timer& CheckingForTicketsTimer;
    Timer& ETicketPayoutTimer;
    Timer& MainStatusCheckTimer;
    Timer& ElautEnableTimer;
    Timer& ElautGetPointsTimer;
    Task& UITask;

    // The band of the window where the numbers of a screen are drawn.
    QRect congratsBand() const;
    QRect thankYouBand() const;

signals:
    // What the window's owner does for it (main thread): a staff card's menu (the window
    // has hidden itself), the reader started over, the window closed from the keyboard.
    void staffMenuRequested(pellindrow::ScreenView::StaffMenu menu);
    void restartRequested();
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class ScreenCanvas;

    // ScreenView.
    void setBackdrop(const QString& pictureName) override;
    void setInputEnabled(bool enabled) override;
    QString cardText() const override;
    void clearCardField() override;
    void reshowCardField() override;
    void setAttractVisible(bool visible) override;
    bool renewAttractPage() override;
    void refreshBand(Band band) override;
    void repaintNow() override;
    void hideWindow() override;
    void showWindow() override;
    void showMessage(const QString& text) override;
    void openStaffMenu(StaffMenu menu) override { emit staffMenuRequested(menu); }
    void restartReader() override { CloseAppRestart(); }

    void paintNumbers(QPainter& painter);

    Settings& settings_;
    QPixmap backdrop_;
    QString backdropName_;
    bool closed_ = false;
};

}  // namespace pellindrow
