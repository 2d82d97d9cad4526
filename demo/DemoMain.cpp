// pellindrow-demo: the reader with the simulated game.
//   pellindrow-demo --config FILE            reader window and a game panel
//   pellindrow-demo --config FILE --journey DIR
//                                            scripted customer journey, pictures into DIR
//   ... --kiosk DEVICE                       an Elaut kiosk simulated behind DEVICE (a pty)

#include "app/App.h"
#include "demo/GamePanel.h"
#include "demo/Journey.h"
#include "simulators/game/SimGame.h"
#include "simulators/kiosk/SimKiosk.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // The attract page's web view shares GL contexts with the windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption configOption(QStringLiteral("config"), QStringLiteral("Settings file."), QStringLiteral("FILE"));
    QCommandLineOption journeyOption(QStringLiteral("journey"),
                                     QStringLiteral("Play the scripted journey; save pictures into DIR."),
                                     QStringLiteral("DIR"));
    QCommandLineOption kioskOption(QStringLiteral("kiosk"),
                                   QStringLiteral("Simulate an Elaut kiosk on a pseudo-terminal at DEVICE."),
                                   QStringLiteral("DEVICE"));
    parser.addOption(configOption);
    parser.addOption(journeyOption);
    parser.addOption(kioskOption);
    parser.process(application);

    QStringList warnings;
    pellindrow::SettingsFile config = pellindrow::SettingsFile::load(parser.value(configOption), &warnings);
    for (const QString& w : warnings)
        std::fprintf(stderr, "pellindrow-demo: %s\n", qPrintable(w));

    // The game stands in for the library of the way to the pins the settings choose.
    const QString gameLibrary =
        config.gpioBackend == QLatin1String("gpiod") ? config.gpiodLibrary : config.gpioLibrary;
    std::unique_ptr<pellindrow::sim::SimGame> loaded;
    try {
        loaded = std::make_unique<pellindrow::sim::SimGame>(gameLibrary);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellindrow-demo: %s (%s)\n", e.what(), qPrintable(gameLibrary));
        return 1;
    }
    pellindrow::sim::SimGame& game = *loaded;

    // The machine answers on its pty before the reader first opens the device.
    std::unique_ptr<pellindrow::sim::SimKiosk> kiosk;
    if (parser.isSet(kioskOption)) {
        kiosk = std::make_unique<pellindrow::sim::SimKiosk>(parser.value(kioskOption));
        if (!kiosk->ok()) {
            std::fprintf(stderr, "pellindrow-demo: the simulated kiosk could not open a pseudo-terminal\n");
            return 1;
        }
    }

    pellindrow::App app(config);
    QObject::connect(&application, &QApplication::aboutToQuit, &app, [&app] { app.Close(); });

    if (parser.isSet(journeyOption)) {
        const QString dir = parser.value(journeyOption);
        int code = 1;
        QTimer::singleShot(0, &app, [&] {
            app.Open();
            code = kiosk ? pellindrow::demo::runKioskJourney(app, kiosk->machine(), dir)
                         : pellindrow::demo::runJourney(app, game, dir);
            QApplication::exit(code);
        });
        QApplication::exec();
        return code;
    }

    pellindrow::demo::GamePanel panel(app, game, kiosk ? &kiosk->machine() : nullptr);
    panel.show();
    QTimer::singleShot(0, &app, [&app] { app.Open(); });
    return QApplication::exec();
}
