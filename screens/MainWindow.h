#pragma once
// The reader's main window: the customer screens in its top 320x240 pixels and, below
// them, the technician's diagnostic log.

#include "app/Clock.h"
#include "app/DiagnosticLog.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

namespace pellindrow {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // The window's open handling; App runs it once when it creates the window.
    void Open();

    void Show_NotConnected();

    DiagnosticLog& log() { return log_; }

    QLineEdit* BarcodeTextField;
    QPushButton* EnterPressedButton;
    QPlainTextEdit* DebugTextArea;
    QPushButton* ClearHistoryButton;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    DiagnosticLog log_;
};

}  // namespace pellindrow
