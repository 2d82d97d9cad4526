// The reader: a full-screen card reader for a coin-op game.
//   pellindrow [--config FILE]

#include "app/App.h"
#include "operator/OperatorMenus.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    // The attract page's web view shares GL contexts with the windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pellindrow"));
    QApplication::setApplicationVersion(QStringLiteral(PELLINDROW_VERSION));
    // The reader hides and shows its windows as it goes; it must not end because
    // none happens to be visible for a moment.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Pellindrow cashless card reader"));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption configOption(QStringLiteral("config"), QStringLiteral("Settings file (INI)."),
                                    QStringLiteral("FILE"));
    parser.addOption(configOption);
    parser.process(application);

    pellindrow::Config config;
    if (parser.isSet(configOption)) {
        QStringList warnings;
        config = pellindrow::Config::load(parser.value(configOption), &warnings);
        for (const QString& w : warnings)
            std::fprintf(stderr, "pellindrow: %s\n", qPrintable(w));
    }

    pellindrow::App app(config);
    pellindrow::installOperatorMenus();
    QObject::connect(&application, &QApplication::aboutToQuit, &app, [&app] { app.Close(); });
    QTimer::singleShot(0, &app, [&app] { app.Open(); });
    return QApplication::exec();
}
