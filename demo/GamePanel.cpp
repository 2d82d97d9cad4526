/*
 * A window drives the simulated game, or the simulated kiosk when one is given, and shows how the
 * reader reacts. Its win buttons act straight on the simulator, while a card goes in as key
 * strokes to the reader's own input field. Nothing is pushed back to the panel: a repeating timer
 * polls the simulators, the LED process and the reader's screen and rewrites the labels. The panel
 * owns neither the app nor the simulators, so they must outlive it.
 */
#include "demo/GamePanel.h"

#include "app/App.h"
#include "demo/Journey.h"
#include "simulators/game/SimGame.h"
#include "simulators/kiosk/KioskMachine.h"
#include "lighting/APA102.h"
#include "screens/MainWindow.h"

#include <QComboBox>
#include <QGridLayout>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace pellindrow::demo {

// Takes the first table entry whose script name occurs anywhere in the command line, so the
// interpreter, path and arguments do not matter. `colour` is written on every path and must not be
// null.
QString ledDescription(const QString& commandLine, QColor* colour)
{
    struct Effect {
        const char* script;
        const char* text;
        QColor colour;
    };
    static const Effect effects[] = {
        {"rainbow.py", "rainbow cycle", QColor(170, 0, 255)}, {"green.py", "green flash", QColor(0, 200, 0)},
        {"yellow.py", "yellow flash", QColor(255, 220, 0)},   {"orangesolid.py", "orange", QColor(255, 140, 0)},
        {"orange.py", "orange", QColor(255, 140, 0)},         {"redsolid.py", "red", QColor(220, 0, 0)},
        {"red.py", "red flash", QColor(255, 60, 60)},         {"swirl.py", "swirl", QColor(0, 200, 255)},
        {"off.py", "off", QColor(30, 30, 30)},
    };
    for (const Effect& e : effects) {
        // The ".py" ending is part of each key, which keeps "red.py" from matching redsolid.py.
        if (commandLine.contains(QLatin1String(e.script))) {
            *colour = e.colour;
            return QString::fromLatin1(e.text);
        }
    }
    *colour = QColor(30, 30, 30);
    // Reached with an empty command and with a script the table does not know; both read as off.
    return QStringLiteral("off");
}

GamePanel::GamePanel(App& app, SimGame& game, sim::KioskMachine* kiosk)
    : QWidget(nullptr),
      app_(app),
      game_(game),
      kiosk_(kiosk),
      coins_(new QLabel(this)),
      tickets_(new QLabel(this)),
      line_(new QLabel(this)),
      led_(new QLabel(this)),
      screen_(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Simulated game"));
    auto* grid = new QGridLayout(this);
    // A caption uses the row as it stands and its value moves it on, so the next pair lands one
    // line lower.
    int row = 0;
    grid->addWidget(new QLabel(QStringLiteral("<b>The game</b>")), row++, 0, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Coins received:")), row, 0);
    grid->addWidget(coins_, row++, 1);
    grid->addWidget(new QLabel(QStringLiteral("Tickets paid:")), row, 0);
    grid->addWidget(tickets_, row++, 1);
    grid->addWidget(new QLabel(QStringLiteral("Ticket request line:")), row, 0);
    grid->addWidget(line_, row++, 1);
    grid->addWidget(new QLabel(QStringLiteral("LED strip:")), row, 0);
    grid->addWidget(led_, row++, 1);
    grid->addWidget(new QLabel(QStringLiteral("Reader screen:")), row, 0);
    grid->addWidget(screen_, row++, 1);

    if (kiosk_) {
        grid->addWidget(new QLabel(QStringLiteral("<b>The kiosk</b>")), row++, 0, 1, 2);
        // Created only with a kiosk, so a null points_ tells refresh() that there is no machine to
        // ask.
        points_ = new QLabel(this);
        grid->addWidget(new QLabel(QStringLiteral("Points on the machine:")), row, 0);
        grid->addWidget(points_, row++, 1);
        for (int n : {5, 15, 50}) {
            auto* win = new QPushButton(QStringLiteral("win %1 points").arg(n), this);
            // n is captured by value because the click comes after the loop variable is gone.
            connect(win, &QPushButton::clicked, this, [this, n] { kiosk_->win(n); });
            grid->addWidget(win, row++, 0, 1, 2);
        }
    } else {
        for (int n : {3, 10, 25}) {
            auto* win = new QPushButton(QStringLiteral("win %1 tickets").arg(n), this);
            connect(win, &QPushButton::clicked, this, [this, n] { game_.payTickets(n); });
            grid->addWidget(win, row++, 0, 1, 2);
        }
    }

    grid->addWidget(new QLabel(QStringLiteral("<b>Card reader</b>")), row++, 0, 1, 2);
    auto* cards = new QComboBox(this);
    cards->addItem(QStringLiteral("100001"), QStringLiteral("100001 — 5.00"));
    cards->addItem(QStringLiteral("100002"));
    cards->addItem(QStringLiteral("100003"));
    cards->addItem(QStringLiteral("ADMIN001"));
    cards->addItem(QStringLiteral("EMPL0001"));
    cards->addItem(QStringLiteral("999999"));
    cards->setEditable(true);
    grid->addWidget(cards, row, 0);
    auto* swipeButton = new QPushButton(QStringLiteral("Swipe"), this);
    // The text is read at click time, so a number typed into the editable box works as well as a
    // listed one.
    connect(swipeButton, &QPushButton::clicked, this, [this, cards] { swipe(cards->currentText()); });
    grid->addWidget(swipeButton, row++, 1);

    connect(&refreshTimer_, &Timer::action, this, &GamePanel::refresh);
    refreshTimer_.start(Timer::Mode::Multiple);
    // Fills the labels at once; otherwise they would stay empty until the timer's first tick.
    refresh();
    move(360, 0);
}

void GamePanel::swipe(const QString& card)
{
    MainWindow* window = app_.mainWindow();
    // A card is dropped silently while there is no main window yet or its input field is disabled.
    if (!window || !window->BarcodeTextField->isEnabled())
        return;
    // The click on Swipe made the panel the active window, so the reader's window and field are
    // brought back before the keys are sent.
    window->activateWindow();
    window->BarcodeTextField->setFocus();
    QTest::keyClicks(window->BarcodeTextField, card);
    QTest::keyClick(window->BarcodeTextField, Qt::Key_Return);
}

void GamePanel::refresh()
{
    coins_->setText(QString::number(game_.coinPulses()));
    if (points_)
        points_->setText(QString::number(kiosk_->points()));
    tickets_->setText(QStringLiteral("%1 (%2 waiting)").arg(game_.ticketsPaid()).arg(game_.ticketsPending()));
    line_->setText(game_.ticketLine() ? QStringLiteral("asking for tickets") : QStringLiteral("quiet"));
    QColor colour;
    QString command;
    // The effect last started, even when its script could not drive a strip here.
    if (APA102::sh)
        command = APA102::sh->program() + QLatin1Char(' ') + APA102::sh->arguments().join(QLatin1Char(' '));
    // Without a process the command is empty and gives off. A command with green.py gives
    // QColor(0, 200, 0), whose name() "#00c800" becomes the background of the swatch.
    const QString effect = ledDescription(command, &colour);
    led_->setText(QStringLiteral("<span style='background:%1;color:white'>&nbsp;&nbsp;&nbsp;&nbsp;</span> %2")
                      .arg(colour.name(), effect));
    screen_->setText(app_.mainWindow() ? screenName(app_) : QStringLiteral("starting"));
}

}  // namespace pellindrow::demo
