// One play on a card, or one e-ticket payout to it, made by the reader's own back-office code (its request builder,
// its device proof and its outbox), against a back office given on the command line.
// The browser test runs it to see a play from a reader appear on the dashboard.
// Usage: dashboard_play_driver HOME HOST:PORT DEVICE_CODE DEVICE_ID CARD play AMOUNT
//        dashboard_play_driver HOME HOST:PORT DEVICE_CODE DEVICE_ID CARD etickets COUNT
// (the device secret is read from the first line of standard input, so that it stays
// out of the process list). Prints the back office's status; exit 0 when it is "1".

#include "tests/support/CoreFixture.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    const QString what = argc == 8 ? QString::fromLocal8Bit(argv[6]) : QString();
    if (what != QStringLiteral("play") && what != QStringLiteral("etickets")) {
        std::fprintf(stderr, "usage: %s HOME HOST:PORT DEVICE_CODE DEVICE_ID CARD play|etickets AMOUNT|COUNT < SECRET\n",
                     argv[0]);
        return 2;
    }
    std::string secret;
    std::getline(std::cin, secret);
    pellindrow::SettingsFile config;
    config.home = QString::fromLocal8Bit(argv[1]);
    config.backofficeAddress = QString::fromLocal8Bit(argv[2]);
    config.probeUrl = QStringLiteral("http://") + config.backofficeAddress + QStringLiteral("/");
    config.deviceCode = QString::fromLocal8Bit(argv[3]);
    config.deviceSecret = QString::fromStdString(secret);
    config.debug = false;
    pellindrow::test::CoreReader reader(config);
    reader.Device_Id = QString::fromLocal8Bit(argv[4]);
    const QString card = QString::fromLocal8Bit(argv[5]);
    const QString value = QString::fromLocal8Bit(argv[7]);
    const pellindrow::Outbox::Submitted sent = what == QStringLiteral("play")
                                                   ? reader.AddTrans(card, value, QStringLiteral("1"))
                                                   : reader.AddETicket(card, value);
    const QString status = pellindrow::GetXMLValue(QStringLiteral("<status>"), sent.reply.body);
    std::printf("status=%s\n", status.toUtf8().constData());
    return status == QStringLiteral("1") ? 0 : 1;
}
