#pragma once
// The main window's behaviour without the window: a MainScreen that shows on a
// recording view, against a loopback back office, the simulated game as its GPIO
// library and a manual clock. No browser engine starts. Cards are read the way the
// card reader does it: characters into the card field (taken only while it is
// enabled), then Return.

#include "game_io/PulseEngine.h"
#include "screens/MainScreen.h"
#include "simulators/game/SimGame.h"
#include "tests/screens/ScriptedBackOffice.h"
#include "tests/support/CoreFixture.h"

#include <QCoreApplication>
#include <QTest>

namespace pellindrow::test {

using sim::SimGame;

inline const QString kConfigReply = QStringLiteral(
    "<status>1</status><device_id>11</device_id><location_id>3</location_id><price1_1>1.00</price1_1>"
    "<gameclassification>1</gameclassification><coinpulses>4</coinpulses><coinspeed>0</coinspeed>"
    "<coinreverse>0</coinreverse><freeplay>0</freeplay><outoforder>0</outoforder>");

// The nine core screen flags that name the screen showing; only one may be true.
inline QStringList coreFlagsSet(const Settings& app)
{
    QStringList on;
    const std::pair<const char*, bool> flags[] = {
        {"Main", app.Showing_Main},           {"AddMore", app.Showing_AddMore},
        {"CheckBalance", app.Showing_CheckBalance}, {"Congrats", app.Showing_Congrats},
        {"ThankYou", app.Showing_ThankYou},   {"YouHave", app.Showing_YouHave},
        {"PleaseWait", app.Showing_PleaseWait}, {"SwipeToCollect", app.Showing_SwipeToCollect},
        {"OutOfOrder", app.Showing_OutOfOrder}};
    for (const auto& [name, value] : flags)
        if (value)
            on << QString::fromLatin1(name);
    return on;
}

// The screen showing, by its core flag ("" when none).
inline QString screenShowing(const Settings& app)
{
    const QStringList on = coreFlagsSet(app);
    return on.size() == 1 ? on.first() : on.join(QLatin1Char('+'));
}

// The request a card operation sends, as the back office sees it.
inline QString backOfficeTarget(const QString& scriptAndQuery)
{
    return QStringLiteral("/QEL/") + scriptAndQuery;
}

// What a control of the window would show.
struct RecordedControl {
    QString content;
    bool enabled = true;
    bool visible = true;
    QString text() const { return content; }
    bool isEnabled() const { return enabled; }
    bool isVisible() const { return visible; }
};

// The window as the screen drives it, recorded.
class RecordingView : public ScreenView {
public:
    RecordedControl field;
    RecordedControl attract{QString(), true, false};  // the page starts hidden
    bool windowVisible = true;
    QString picture;
    int congratsRefreshes = 0;
    int thankYouRefreshes = 0;
    int repaints = 0;
    int attractRenewals = 0;     // asked for
    bool renewalStarts = true;    // whether the view starts a fresh load when asked

    void setBackdrop(const QString& pictureName) override { picture = pictureName; }
    void setInputEnabled(bool enabled) override { field.enabled = enabled; }
    QString cardText() const override { return field.content; }
    void clearCardField() override { field.content.clear(); }
    void reshowCardField() override {}
    void setAttractVisible(bool visible) override { attract.visible = visible; }
    bool renewAttractPage() override
    {
        ++attractRenewals;
        return renewalStarts;
    }
    void refreshBand(Band band) override { ++(band == Band::Congrats ? congratsRefreshes : thankYouRefreshes); }
    void repaintNow() override { ++repaints; }
    void hideWindow() override { windowVisible = false; }
    void showWindow() override { windowVisible = true; }
    void showMessage(const QString& text) override { messages << text; }
    void openStaffMenu(StaffMenu menu) override { staffMenus << menu; }
    void restartReader() override { ++restarts; }
    QStringList messages;  // messages put up for the operator, in order
    QList<StaffMenu> staffMenus;  // menus staff cards opened, in order
    int restarts = 0;             // reads that asked for the reader to start over
};

// A MainScreen on its recording view, with the window's control names.
class TestScreen : public RecordingView, public MainScreen {
public:
    TestScreen(Settings& settings, BackOffice& backOffice, SystemCommands& commands,
               ElautLineMaker makeKioskLine = makeSerialElautLine)
        : MainScreen(settings, backOffice, commands, static_cast<RecordingView&>(*this), std::move(makeKioskLine))
    {
    }
    RecordedControl* const BarcodeTextField = &field;
    RecordedControl* const AttractHTMLViewer = &attract;
    bool isVisible() const { return windowVisible; }
};

struct ScreenFixture : CoreFixture {
    ScreenFixture()
    {
        app->WebAddress = office.address();
        app->file.gpioLibrary = SimGame::path();
        // Notches are real pulses; the fastest speed keeps ticket advances short.
        app->TicketSpeed = QStringLiteral("50");
        office.setReply(QStringLiteral("qel_getconfiguration.php"), kConfigReply);
        recorder.onLine = [this](const QString& line) {
            if (window)
                window->log().append(line);
        };
    }
    ~ScreenFixture()
    {
        // Pulses still running belong to this test's game.
        PulseEngine::instance().waitIdle(60000);
        closeScreen();
    }

    // The window's opening; `makeKioskLine` puts a kiosk behind the serial device.
    TestScreen* open(ElautLineMaker makeKioskLine = makeSerialElautLine)
    {
        owned = std::make_unique<TestScreen>(*app, *backOffice, *commands, std::move(makeKioskLine));
        window = owned.get();
        window->Open();
        office.clearRequests();
        return window;
    }
    // The window's closing: what it runs, then the window is gone.
    void closeScreen()
    {
        if (owned)
            owned->Close();
        window = nullptr;
        owned.reset();
    }

    void swipe(const QString& card)
    {
        if (window->field.enabled)
            window->field.content += card;
        if (window->field.enabled)
            window->EnterPressedButton_Action();
    }

    // The diagnostic log of the screen.
    DiagnosticLog& log() { return window->log(); }

    // Moves time on by `ms` and waits until every coin-up that fell due has been pulsed.
    int coinPulsesAfter(int ms)
    {
        clock.advance(ms);
        PulseEngine::instance().waitIdle(60000);
        return game.coinPulses();
    }

    // The request a card operation sends.
    static QString target(const QString& scriptAndQuery) { return backOfficeTarget(scriptAndQuery); }
    QStringList coreFlagsSet() const { return test::coreFlagsSet(*app); }
    QString screen() const { return screenShowing(*app); }

    ScriptedBackOffice office;
    SimGame game;
    std::unique_ptr<TestScreen> owned;
    TestScreen* window = nullptr;
    int adminWindows() const { return countMenus(ScreenView::StaffMenu::Administrator); }
    int employeeWindows() const { return countMenus(ScreenView::StaffMenu::Employee); }
    int restarts() const { return window ? window->restarts : 0; }

private:
    int countMenus(ScreenView::StaffMenu menu) const { return window ? int(window->staffMenus.count(menu)) : 0; }
};

}  // namespace pellindrow::test

// A QtTest main for tests of the core: an event loop, no windows.
#define PELLINDROW_CORE_QTEST_MAIN(TestClass)           \
    int main(int argc, char** argv)                     \
    {                                                   \
        QCoreApplication application(argc, argv);       \
        TestClass test;                                 \
        return QTest::qExec(&test, argc, argv);         \
    }
