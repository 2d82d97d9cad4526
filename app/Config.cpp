/*
 * Turns an INI settings file into a Config, and finds a device code when none is configured.
 * Loading starts from the built-in defaults and overwrites a field only when its key is present
 * and its value passes that field's test, so a bad value costs a warning and not the whole file.
 * Checking is a separate, stricter step that refuses a file which is not settings text at all;
 * loading does not run it, so callers that want a refusal must check first.
 */
#include "app/Config.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>

namespace pellindrow {

// MultilineOption lets ^ and $ match at each line, so the Serial line is found anywhere in the
// text. "Serial : 00ab12" gives "00ab12", leading zeros kept; without such a line the result is
// empty.
QString serialFromCpuinfo(const QString& cpuinfo)
{
    static const QRegularExpression serial(QStringLiteral("^Serial\\s*:\\s*([0-9A-Fa-f]+)\\s*$"),
                                           QRegularExpression::MultilineOption);
    const auto m = serial.match(cpuinfo);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The first source that yields something wins: the configured code, the processor's serial, then
// the machine id. A cpuinfo that opens but holds no serial falls through to the machine id. The
// result is empty when neither file helps.
QString Config::deviceCodeOrBoard() const
{
    if (!deviceCode.isEmpty())
        return deviceCode;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        const QString s = serialFromCpuinfo(QString::fromUtf8(cpuinfo.readAll()));
        if (!s.isEmpty())
            return s;
    }
    QFile machineId(QStringLiteral("/etc/machine-id"));
    if (machineId.open(QIODevice::ReadOnly))
        return QString::fromUtf8(machineId.readAll()).trimmed();
    return {};
}

namespace {

// Each method leaves its field alone when the key is absent, and also when the value is refused,
// which adds a warning. What the field holds before the call is therefore its default.
class Reader {
public:
    Reader(QSettings& ini, QStringList* warnings) : ini_(ini), warnings_(warnings) {}

    // The emptiness test ignores white space, but the value is stored untrimmed. Keys that may be
    // blank pass false for the last argument.
    void text(const char* key, QString& field, bool mustBeNonEmpty = true)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        if (mustBeNonEmpty && value.trimmed().isEmpty()) {
            warn(key, value, field, QStringLiteral("must not be empty"));
            return;
        }
        field = value;
    }

    void path(const char* key, QString& field)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        if (!value.startsWith(QLatin1Char('/'))) {
            warn(key, value, field, QStringLiteral("must be an absolute path"));
            return;
        }
        QString cleaned = value;
        // "/srv/reader//" becomes "/srv/reader", so names can be appended with one slash; the size
        // test keeps the root "/" from becoming empty.
        while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/')))
            cleaned.chop(1);
        field = cleaned;
    }

    void webPath(const char* key, QString& field)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        if (!value.startsWith(QLatin1Char('/')) || !value.endsWith(QLatin1Char('/'))) {
            warn(key, value, field, QStringLiteral("must begin and end with a slash"));
            return;
        }
        field = value;
    }

    void host(const char* key, QString& field)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        // Host with an optional port; no scheme, path, user part or white space.
        static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9.\\-]+(:[0-9]{1,5})?$|^\\[[0-9A-Fa-f:]+\\](:[0-9]{1,5})?$"));
        if (!ok.match(value).hasMatch()) {
            warn(key, value, field, QStringLiteral("must be a host name or address with an optional :port"));
            return;
        }
        field = value;
    }

    // Goes into a shell command line, so only a bare host name or address is taken.
    void bareHost(const char* key, QString& field)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.\\-:]*$"));
        // The first character must be a letter or digit, so a value cannot begin with a dash and
        // be read as an option of the command. Colons are taken as part of the address, not as a
        // port.
        if (!ok.match(value).hasMatch()) {
            warn(key, value, field, QStringLiteral("must be a bare host name or address"));
            return;
        }
        field = value;
    }

    void url(const char* key, QString& field)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        if (!value.startsWith(QLatin1String("http://")) && !value.startsWith(QLatin1String("https://"))) {
            warn(key, value, field, QStringLiteral("must begin with http:// or https://"));
            return;
        }
        field = value;
    }

    void boolean(const char* key, bool& field)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        // Case and surrounding blanks do not matter: " Yes " is compared as "yes".
        const QString value = ini_.value(QLatin1String(key)).toString().trimmed().toLower();
        if (value == QLatin1String("true") || value == QLatin1String("1") || value == QLatin1String("yes"))
            field = true;
        else if (value == QLatin1String("false") || value == QLatin1String("0") || value == QLatin1String("no"))
            field = false;
        else
            warn(key, value, field ? QStringLiteral("true") : QStringLiteral("false"),
                 QStringLiteral("must be true or false"));
    }

    void integer(const char* key, int& field, int minimum)
    {
        if (!ini_.contains(QLatin1String(key)))
            return;
        const QString value = ini_.value(QLatin1String(key)).toString();
        bool ok = false;
        const int n = value.trimmed().toInt(&ok);
        // toInt also reports failure for a number too large for an int, so 3000000000 is refused
        // like "abc". The minimum itself is accepted.
        if (!ok || n < minimum) {
            warn(key, value, QString::number(field), QStringLiteral("must be a whole number of at least %1").arg(minimum));
            return;
        }
        field = n;
    }

private:
    void warn(const char* key, const QString& value, const QString& kept, const QString& why)
    {
        // All four texts go in through one arg call, so a "%1" inside the configured value is
        // printed as it stands and not replaced.
        if (warnings_)
            warnings_->append(QStringLiteral("setting %1: value \"%2\" %3; using the default \"%4\"")
                                  .arg(QLatin1String(key), value, why, kept));
    }

    QSettings& ini_;
    QStringList* warnings_;
};

}  // namespace

// Tells whether the file is usable as settings, without judging single values. `error` may be
// null; it is written only on failure.
bool Config::check(const QString& file, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("settings file %1 %2").arg(file, why);
        return false;
    };
    const QFileInfo info(file);
    if (!info.exists())
        return fail(QStringLiteral("does not exist"));
    if (!info.isFile())
        return fail(QStringLiteral("is not a file"));
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot be read"));
    // Settings files are a few kilobytes; anything this large is not one.
    if (f.size() > 1024 * 1024)
        return fail(QStringLiteral("is too large to be a settings file"));
    const QByteArray bytes = f.readAll();
    // A zero byte is valid UTF-8, so the decoder below would let it through.
    if (bytes.contains('\0'))
        return fail(QStringLiteral("is not a settings file (it holds binary data)"));
    QStringDecoder utf8(QStringDecoder::Utf8);
    // Assigning to a QString is what runs the decoder; hasError has nothing to report before that.
    const QString text = utf8(bytes);
    if (utf8.hasError())
        return fail(QStringLiteral("is not a settings file (it is not UTF-8 text)"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also removes the carriage return of files with Windows line ends.
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // "debug=" passes with an empty value, while "=5" has its sign at position 0 and is
        // refused.
        if (eq > 0 && !line.left(eq).trimmed().isEmpty())
            continue;
        return fail(QStringLiteral("is not a settings file (line %1 is neither [section] nor key=value)").arg(i + 1));
    }
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return fail(QStringLiteral("is not a settings file"));
    return true;
}

// Always returns a usable Config: an unreadable file gives the defaults and one warning.
Config Config::load(const QString& file, QStringList* warnings)
{
    Config c;
    if (!QFileInfo(file).isReadable()) {
        if (warnings)
            warnings->append(QStringLiteral("settings file %1 cannot be read; using the built-in defaults").arg(file));
        return c;
    }
    QSettings ini(file, QSettings::IniFormat);
    Reader r(ini, warnings);
    // A key without a slash belongs to the INI file's General section; "backoffice/address" is the
    // key address under [backoffice].
    r.path("home", c.home);
    // Has to be read before the update address, whose default is built from it further down.
    r.host("backoffice/address", c.backofficeAddress);
    r.webPath("backoffice/path", c.backofficePath);
    r.text("backoffice/device_secret", c.deviceSecret, false);
    r.text("device/code", c.deviceCode);
    r.url("network/probe_url", c.probeUrl);
    r.bareHost("network/ping_address", c.pingAddress);
    r.bareHost("network/ping_host", c.pingHost);
    r.text("gpio/library", c.gpioLibrary);
    r.path("kiosk/device", c.kioskDevice);
    // The update document lives on the back office unless configured elsewhere.
    c.updateUrl = QStringLiteral("http://") + c.backofficeAddress + QStringLiteral("/QEL/PellindrowUpdates/UpdateInformation.html");
    // Read after its default is set, so a missing or refused value keeps the back office's
    // address, port included.
    r.url("update/url", c.updateUrl);
    r.text("update/public_key", c.updatePublicKey, false);
    r.boolean("debug", c.debug);
    r.integer("log/max_lines", c.logMaxLines, 100);
    r.integer("outbox/max_records", c.outboxMaxRecords, 1);
    r.integer("outbox/max_unconfirmed", c.outboxMaxUnconfirmed, 1);
    r.integer("outbox/max_etickets", c.outboxMaxETickets, 1);
    r.integer("outbox/retry_first_ms", c.outboxRetryFirstMs, 1);
    r.integer("outbox/retry_max_ms", c.outboxRetryMaxMs, 1);
    return c;
}

}  // namespace pellindrow
