/*
 * Builds the attract page from a template, putting the price in place of a marker, and writes it
 * over the previous page file. The template follows settings.Rotate and is kept in memory between
 * calls, while the price is filled into a fresh copy each time.
 */
#include "screens/AttractPage.h"

#include "base/SystemJournal.h"
#include "base/Log.h"
#include "base/Settings.h"

#include <QDir>
#include <QFile>

namespace pellindrow {

void UpdateHTMLPrice(const Settings& settings)
{
    static QString upright;
    static QString turned;
    QString& cached = settings.Rotate != 0 ? turned : upright;
    if (cached.isNull()) {
        QFile file(settings.Rotate != 0 ? QStringLiteral(":/attract/Attract_HTMLTemplate_180.txt")
                                        : QStringLiteral(":/attract/Attract_HTMLTemplate.txt"));
        if (file.open(QIODevice::ReadOnly))
            cached = QString::fromUtf8(file.readAll());
        else
            cached = QStringLiteral("");
    }
    QString page = cached;
    const qsizetype at = page.indexOf(QStringLiteral("??????"));
    if (at >= 0) {
        // The price is the back office's text; escaped so it can only ever show as text.
        const QString price = settings.isKiosk() ? QStringLiteral(" ") : settings.Price1_1.toHtmlEscaped();
        // The 6 is the length of the marker searched for above, so the two must change together.
        // Only the first marker is replaced.
        page.replace(at, 6, price);
    }
    const SettingsFile& config = settings.file;
    QDir().mkpath(config.pellindrowDir());
    QFile out(config.attractPageFile());
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        DebugMsg(QStringLiteral("attract page cannot be written: ") + config.attractPageFile(), LogPriority::Error);
        return;
    }
    out.write(page.toUtf8());
}

}  // namespace pellindrow
