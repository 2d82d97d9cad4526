#include "screens/MainWindow.h"

#include "app/App.h"

#include <QCloseEvent>

namespace pellindrow {

MainWindow::MainWindow()
    : QWidget(nullptr, Qt::FramelessWindowHint),
      BarcodeTextField(new QLineEdit(this)),
      EnterPressedButton(new QPushButton(this)),
      DebugTextArea(new QPlainTextEdit(this)),
      ClearHistoryButton(new QPushButton(QStringLiteral("Clear History"), this)),
      log_(App::instance().config.logMaxLines)
{
    setObjectName(QStringLiteral("MainWindow"));
    BarcodeTextField->setObjectName(QStringLiteral("BarcodeTextField"));
    EnterPressedButton->setObjectName(QStringLiteral("EnterPressedButton"));
    DebugTextArea->setObjectName(QStringLiteral("DebugTextArea"));
    ClearHistoryButton->setObjectName(QStringLiteral("ClearHistoryButton"));
    DebugTextArea->setGeometry(20, 305, 273, 218);
    ClearHistoryButton->setGeometry(20, 525, 273, 30);
    log_.attach(DebugTextArea);
    connect(ClearHistoryButton, &QPushButton::clicked, this, [this] {
        log_.clear();
        show();
        raise();
    });
}

MainWindow::~MainWindow() = default;

void MainWindow::Open()
{
    App& app = App::instance();
    app.DebugMsg(QStringLiteral("MainWindow open event fired"));
    App::PlaceTopLeft(this);
    const bool debug = app.Debug;
    setFixedSize(320, debug ? 590 : 320);
    DebugTextArea->setVisible(debug);
    ClearHistoryButton->setVisible(debug);
}

void MainWindow::Show_NotConnected()
{
    App& app = App::instance();
    app.Showing_NotConnected = true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
}

}  // namespace pellindrow
