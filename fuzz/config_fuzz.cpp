// The settings file given with --config: any bytes as the INI file. Whatever it holds,
// every setting ends up with a value of the shape the rest of the reader relies on
// (the ping values go into a shell command line, the paths into file names).

#include "base/SettingsFile.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace pellindrow;

namespace {

void fail(const char* what, const QString& value)
{
    std::fprintf(stderr, "config_fuzz: %s: \"%s\"\n", what, value.toUtf8().constData());
    std::abort();
}

void checkPath(const char* what, const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')) || (path.size() > 1 && path.endsWith(QLatin1Char('/'))))
        fail(what, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static QTemporaryDir dir;
    static qint64 serial = 0;
    // Always the same name, so QSettings keeps one cached file rather than one per run
    // (each new one would look like a leak to the fuzzer); a new time stamp on every
    // run makes it read the file again.
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
        f.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000 + ++serial, Qt::UTC),
                      QFileDevice::FileModificationTime);
    }
    QStringList warnings;
    const SettingsFile c = SettingsFile::load(file, &warnings);

    checkPath("home", c.home);
    checkPath("kiosk device", c.kioskDevice);
    if (!c.backofficePath.startsWith(QLatin1Char('/')) || !c.backofficePath.endsWith(QLatin1Char('/')))
        fail("back office path", c.backofficePath);
    static const QRegularExpression hostForm(
        QStringLiteral("\\A(?:https://)?(?:[A-Za-z0-9.\\-]+|\\[[0-9A-Fa-f:]+\\])(?::[0-9]{1,5})?\\z"));
    // A host with an optional port, "https://" before it for a back office that speaks TLS.
    if (!hostForm.match(c.backofficeAddress).hasMatch())
        fail("back office address", c.backofficeAddress);
    // Words of a shell command line: nothing a shell would read as an option or syntax.
    static const QRegularExpression bare(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9.\\-:]*\\z"));
    if (!bare.match(c.pingAddress).hasMatch())
        fail("ping address", c.pingAddress);
    if (!bare.match(c.pingHost).hasMatch())
        fail("ping host", c.pingHost);
    for (const QString* url : {&c.probeUrl, &c.updateUrl})
        if (!url->startsWith(QLatin1String("http://")) && !url->startsWith(QLatin1String("https://")))
            fail("address without http(s)", *url);
    if (c.logMaxLines < 100 || c.outboxMaxRecords < 1 || c.outboxMaxETickets < 1 || c.outboxRetryFirstMs < 1 ||
        c.outboxRetryMaxMs < 1)
        fail("a number below its minimum", QString::number(c.logMaxLines));
    if (c.gpioLibrary.trimmed().isEmpty())
        fail("library name empty", c.gpioLibrary);
    return 0;
}
