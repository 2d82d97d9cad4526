// Writes the commented settings file an installation ships, from the reader's own
// list of keys, so the file cannot miss a setting the reader reads.
//   pellindrow-settings-file [--home DIR] [--gpio-backend wiringpi|gpiod] > pellindrow.ini

#include "base/SettingsFile.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    pellindrow::SettingsFile values;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            values.home = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--gpio-backend") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "wiringpi") == 0 || std::strcmp(argv[i + 1], "gpiod") == 0)) {
            values.gpioBackend = QString::fromLatin1(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: pellindrow-settings-file [--home DIR] [--gpio-backend wiringpi|gpiod]\n");
            return 2;
        }
    }
    QStringList undocumented;
    const QByteArray text = pellindrow::SettingsFile::settingsFileText(values, &undocumented).toUtf8();
    if (!undocumented.isEmpty()) {
        std::fprintf(stderr, "pellindrow-settings-file: keys without a comment: %s\n",
                     qPrintable(undocumented.join(QStringLiteral(", "))));
        return 1;
    }
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
