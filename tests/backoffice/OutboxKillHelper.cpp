// Makes one e-ticket payout through a reader whose home and back office are given on
// the command line, says so on standard output, then idles until it is killed.
// Usage: backoffice_outbox_kill_helper HOME BACKOFFICE_ADDRESS

#include "tests/support/CoreFixture.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOME BACKOFFICE_ADDRESS\n", argv[0]);
        return 2;
    }
    pellindrow::SettingsFile config;
    config.home = QString::fromLocal8Bit(argv[1]);
    config.backofficeAddress = QString::fromLocal8Bit(argv[2]);
    config.debug = false;
    pellindrow::test::CoreReader app(config);
    app.Device_Id = QStringLiteral("11");
    app.AddETicket(QStringLiteral("5551234"), QStringLiteral("35"));
    std::printf("payout returned\n");
    std::fflush(stdout);
    return qapp.exec();
}
