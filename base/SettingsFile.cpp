/*
 * Turns the reader's INI settings file into a SettingsFile record, and writes a commented settings
 * file from the same key list. load() starts from the built-in defaults and runs readAll(), whose
 * Reader tests one value per call and overwrites a field only when the test passes, so a bad value
 * costs a warning and not the start-up. settingsFileText() runs the same readAll() with a Reader
 * that has no file, which records names and current values instead of reading. check() stands
 * apart: it judges whether a file is a settings file at all, not whether its values are usable.
 */
#include "base/SettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>

#include <map>
#include <vector>

namespace pellindrow {

// Takes the first line that holds the serial and returns its hex digits as written, or an empty
// string when no line matches. A line "Serial : 00ab12" gives "00ab12", leading zeros included.
QString serialFromCpuinfo(const QString& cpuinfo)
{
    // MultilineOption lets ^ and $ match at each line of the text; without it only a serial line
    // that fills the whole text would be found.
    static const QRegularExpression serial(QStringLiteral("^Serial\\s*:\\s*([0-9A-Fa-f]+)\\s*$"),
                                           QRegularExpression::MultilineOption);
    const auto m = serial.match(cpuinfo);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Tries three sources in order: the configured code, the board's serial number, the machine id. A
// source that cannot be opened passes on to the next, and the result is empty when none can be
// read, so callers must be ready for an empty code.
QString SettingsFile::deviceCodeOrBoard() const
{
    if (!deviceCode.isEmpty())
        return deviceCode;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        const QString s = serialFromCpuinfo(QString::fromUtf8(cpuinfo.readAll()));
        // A board whose cpuinfo has no serial line falls through to the machine id.
        if (!s.isEmpty())
            return s;
    }
    QFile machineId(QStringLiteral("/etc/machine-id"));
    // The file ends in a newline, which trimmed() removes; left in, it would become part of the
    // device code.
    if (machineId.open(QIODevice::ReadOnly))
        return QString::fromUtf8(machineId.readAll()).trimmed();
    return {};
}

namespace {

// Reads the keys of one settings file, or (without a file) only lists the keys it is
// asked for with the values they hold before reading, which is how the commented
// settings file is written from the same list of keys that load() reads.
class Reader {
public:
    // Both pointers are borrowed and must outlive the Reader. A null ini selects listing instead
    // of reading; a null warnings list drops the warnings.
    Reader(QSettings* ini, QStringList* warnings) : ini_(ini), warnings_(warnings) {}

    // One listed key: its full name with the section, its value as text, and whether an empty
    // value is a valid setting. The last decides if settingsFileText() writes an empty key live or
    // commented out.
    struct Key {
        QString name;
        QString value;
        bool mayBeEmpty;
    };
    // Filled only while listing; after reading a file it is empty. The reference is good for as
    // long as the Reader lives.
    const std::vector<Key>& keys() const { return keys_; }

    // The reading methods share one shape: has() decides whether there is anything to read, the
    // value is tested, and the field is assigned last. A refused or absent value therefore leaves
    // the field at its default.
    void text(const char* key, QString& field, bool mustBeNonEmpty = true)
    {
        if (!has(key, field, !mustBeNonEmpty))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        // White space alone counts as empty, but the trimming serves this test only: an accepted
        // value is stored with its outer spaces. With mustBeNonEmpty false no value is refused,
        // and an empty one replaces the default.
        if (mustBeNonEmpty && value.trimmed().isEmpty()) {
            warn(key, value, field, QStringLiteral("must not be empty"));
            return;
        }
        field = value;
    }

    void path(const char* key, QString& field)
    {
        if (!has(key, field))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        // An empty value fails this test too, and the field keeps what it had.
        if (!value.startsWith(QLatin1Char('/'))) {
            warn(key, value, field, QStringLiteral("must be an absolute path"));
            return;
        }
        QString cleaned = value;
        // Trailing slashes go, so that a name can be joined on with one slash: "/srv/data//"
        // becomes "/srv/data". The size test keeps the root folder "/" from shrinking to nothing.
        while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/')))
            cleaned.chop(1);
        field = cleaned;
    }

    void webPath(const char* key, QString& field)
    {
        if (!has(key, field))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        // Unlike path(), the closing slash is required and kept. A lone "/" passes both tests.
        if (!value.startsWith(QLatin1Char('/')) || !value.endsWith(QLatin1Char('/'))) {
            warn(key, value, field, QStringLiteral("must begin and end with a slash"));
            return;
        }
        field = value;
    }

    void host(const char* key, QString& field)
    {
        if (!has(key, field))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        // Host with an optional port, "https://" before it for HTTPS; no other scheme, no
        // path, user part or white space.
        static const QRegularExpression ok(
            QStringLiteral("^(https://)?([A-Za-z0-9.\\-]+|\\[[0-9A-Fa-f:]+\\])(:[0-9]{1,5})?\\z"));
        // "box", "box:8080" and a bracketed IPv6 address pass; "box/x" and "user@box" do not. The
        // pattern ends in \z because $ would also accept a newline after the last character.
        if (!ok.match(value).hasMatch()) {
            warn(key, value, field,
                 QStringLiteral("must be a host name or address with an optional :port (and https:// before it for HTTPS)"));
            return;
        }
        field = value;
    }

    // Goes into a shell command line, so only a bare host name or address is taken.
    void bareHost(const char* key, QString& field)
    {
        if (!has(key, field))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        // The first character must be a letter or digit, so the value cannot begin with a hyphen
        // and be taken for an option of the command. Spaces, quotes and shell operators are
        // outside the set. Colons are in it for IPv6 addresses, so here a colon does not mark a
        // port.
        static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.\\-:]*\\z"));
        if (!ok.match(value).hasMatch()) {
            warn(key, value, field, QStringLiteral("must be a bare host name or address"));
            return;
        }
        field = value;
    }

    void url(const char* key, QString& field)
    {
        if (!has(key, field))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        // Only the scheme is tested, in lower case; the rest of the address is taken as written.
        if (!value.startsWith(QLatin1String("http://")) && !value.startsWith(QLatin1String("https://"))) {
            warn(key, value, field, QStringLiteral("must begin with http:// or https://"));
            return;
        }
        field = value;
    }

    // One of a fixed set of words (letter case ignored), kept in lower case.
    void choice(const char* key, QString& field, const QStringList& words)
    {
        if (!has(key, field))
            return;
        // The value is trimmed and lowered before an exact comparison, so " GPIOD" is stored as
        // "gpiod". The words passed in must themselves be lower case, or they could never match.
        const QString value = ini_->value(QLatin1String(key)).toString().trimmed().toLower();
        if (!words.contains(value)) {
            warn(key, value, field, QStringLiteral("must be one of: %1").arg(words.join(QStringLiteral(", "))));
            return;
        }
        field = value;
    }

    void boolean(const char* key, bool& field)
    {
        // The current state is turned into text because a listed key holds its value as a string;
        // the words are ones this method reads back.
        if (!has(key, field ? QStringLiteral("true") : QStringLiteral("false")))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString().trimmed().toLower();
        if (value == QLatin1String("true") || value == QLatin1String("1") || value == QLatin1String("yes"))
            field = true;
        else if (value == QLatin1String("false") || value == QLatin1String("0") || value == QLatin1String("no"))
            field = false;
        else
            warn(key, value, field ? QStringLiteral("true") : QStringLiteral("false"),
                 QStringLiteral("must be true or false"));
    }

    // An amount of money as the back office writes one: digits, at most two decimals.
    void money(const char* key, QString& field)
    {
        if (!has(key, field))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString().trimmed();
        static const QRegularExpression ok(QStringLiteral("^[0-9]{1,7}(\\.[0-9]{1,2})?\\z"));
        // "2", "2.5" and "2.00" pass; "2.", ".50", "-1" and "2.005" do not. The text is kept as
        // written, so "2" is not padded to "2.00". The largest amount accepted is 9999999.99.
        if (!ok.match(value).hasMatch()) {
            warn(key, value, field, QStringLiteral("must be an amount such as 2.00"));
            return;
        }
        field = value;
    }

    // The minimum itself is accepted, and the method sets no upper bound other than that of int.
    void integer(const char* key, int& field, int minimum)
    {
        if (!has(key, QString::number(field)))
            return;
        const QString value = ini_->value(QLatin1String(key)).toString();
        bool ok = false;
        // toInt() clears ok for text that is not a number and also for one too large for an int,
        // so an overflowing value is refused and not wrapped.
        const int n = value.trimmed().toInt(&ok);
        if (!ok || n < minimum) {
            warn(key, value, QString::number(field), QStringLiteral("must be a whole number of at least %1").arg(minimum));
            return;
        }
        field = n;
    }

private:
    // The gate each reading method passes first. While listing it records the key and returns
    // false, so the caller leaves before it touches the null ini_. While reading it returns
    // whether the key is in the file; an absent key keeps its default without a warning. A new
    // reading method must call it first too.
    bool has(const char* key, const QString& current, bool mayBeEmpty = false)
    {
        if (!ini_) {
            keys_.push_back(Key{QLatin1String(key), current, mayBeEmpty});
            return false;
        }
        return ini_->contains(QLatin1String(key));
    }

    void warn(const char* key, const QString& value, const QString& kept, const QString& why)
    {
        // The four texts are put in by one call, in a single pass, so a refused value that itself
        // contains "%3" appears as it stands. Chained arg() calls would substitute into it.
        if (warnings_)
            warnings_->append(QStringLiteral("setting %1: value \"%2\" %3; using the default \"%4\"")
                                  .arg(QLatin1String(key), value, why, kept));
    }

    // Null while listing; otherwise the open settings file. Not owned.
    QSettings* ini_;
    QStringList* warnings_;
    std::vector<Key> keys_;
};

// Every key of the settings file, in the order the commented file lists them.
// settingsFileText() writes its file from this same list, so a key added here is
// documented there too (and a key without a comment is reported).
void readAll(SettingsFile& c, Reader& r)
{
    // The part of a name before the slash is its section in the file. Names without a slash,
    // "home" and "debug" here, belong to the general section.
    r.path("home", c.home);
    r.host("backoffice/address", c.backofficeAddress);
    r.webPath("backoffice/path", c.backofficePath);
    // Passing false makes an empty secret a valid setting. It also means this key never reaches
    // warn(), which would quote the value in its message.
    r.text("backoffice/device_secret", c.deviceSecret, false);
    r.path("backoffice/ca_file", c.backofficeCaFile);
    r.text("device/code", c.deviceCode);
    r.url("network/probe_url", c.probeUrl);
    r.bareHost("network/ping_address", c.pingAddress);
    r.bareHost("network/ping_host", c.pingHost);
    r.choice("gpio/backend", c.gpioBackend, {QStringLiteral("wiringpi"), QStringLiteral("gpiod")});
    r.text("gpio/library", c.gpioLibrary);
    r.path("gpio/chip", c.gpioChip);
    r.text("gpio/gpiod_library", c.gpiodLibrary);
    r.path("kiosk/device", c.kioskDevice);
    // The update document lives on the back office unless configured elsewhere.
    c.updateUrl = (c.backofficeAddress.startsWith(QLatin1String("https://")) ? QString() : QStringLiteral("http://")) +
                  c.backofficeAddress + QStringLiteral("/QEL/PellindrowUpdates/UpdateInformation.html");
    r.url("update/url", c.updateUrl);
    r.text("update/public_key", c.updatePublicKey, false);
    r.path("update/installer_log", c.updateInstallerLog);
    r.path("update/work_dir", c.updateWorkDir);
    r.path("update/highest_version_file", c.updateHighestVersionFile);
    r.boolean("update/allow_md5_only", c.updateAllowMd5Only);
    r.integer("update/max_archive_mb", c.updateMaxArchiveMb, 1);
    r.integer("update/download_deadline_seconds", c.updateDownloadDeadlineSeconds, 10);
    // Zero is accepted here, while the other numbers must be at least 1, 10 or 100.
    r.integer("update/min_bytes_per_second", c.updateMinBytesPerSecond, 0);
    r.integer("update/confirm_seconds", c.updateConfirmSeconds, 10);
    r.boolean("debug", c.debug);
    r.integer("log/max_lines", c.logMaxLines, 100);
    r.integer("outbox/max_records", c.outboxMaxRecords, 1);
    r.integer("outbox/max_unconfirmed", c.outboxMaxUnconfirmed, 1);
    r.integer("outbox/max_etickets", c.outboxMaxETickets, 1);
    r.integer("outbox/retry_first_ms", c.outboxRetryFirstMs, 1);
    r.integer("outbox/retry_max_ms", c.outboxRetryMaxMs, 1);
    r.money("outbox/offline_allowance", c.outboxOfflineAllowance);
}

// What each key means, for the commented settings file an installation ships.
const std::map<QString, const char*>& keyComments()
{
    // Looked up by the full key name, which must match the one in readAll() letter for letter. The
    // order here has no effect on the written file. Each \n starts a new comment line there.
    static const std::map<QString, const char*> comments = {
        {"home", "Folder of the reader's files: Pellindrow/ (network report, attract page, outbox),\n"
                 "Development/APA102_Pi/ (LED scripts). The sudo rules name paths under it."},
        {"debug", "Write the diagnostic log (window and journal): true or false."},
        {"backoffice/address", "The back office's host name or address, with an optional :port;\n"
                               "https:// before it speaks HTTPS."},
        {"backoffice/path", "The folder of the back office's scripts; begins and ends with a slash."},
        {"backoffice/device_secret", "Secret (hex) that signs every back-office request; empty sends no proof.\n"
                                     "Keep this file unreadable to others (the package makes it mode 0640, group pellindrow)."},
        {"backoffice/ca_file", "CA certificate file (PEM) that an https back office must be signed by;\n"
                               "empty trusts the system's certificate authorities."},
        {"device/code", "This reader's device code; left out, the board's serial number is used\n"
                        "(or /etc/machine-id where the board has none)."},
        {"network/probe_url", "Page asked for its headers to tell whether the internet can be reached."},
        {"network/ping_address", "Address pinged in the network report (a bare address; the sudo rules allow any)."},
        {"network/ping_host", "Host name pinged in the network report."},
        {"gpio/backend", "How the game's lines are reached: gpiod (the kernel's GPIO character device,\n"
                         "as on current Raspberry Pi OS) or wiringpi (the wiringPi library)."},
        {"gpio/library", "The wiringPi library loaded for the game's lines (backend wiringpi)."},
        {"gpio/chip", "The GPIO character device of the header's lines (backend gpiod); the lines are\n"
                      "taken by their Broadcom numbers: 4 coin, 17 notch, 27 ticket request."},
        {"gpio/gpiod_library", "The libgpiod library loaded for the character device (backend gpiod)."},
        {"kiosk/device", "Serial device of an Elaut kiosk or crane."},
        {"update/url", "The signed update-information document; by default on the back office."},
        {"update/public_key", "Public key (hex DER) that update documents must be signed with."},
        {"update/installer_log", "Where the installer script and the program it starts write their output\n"
                                 "(left out: where the reader writes its own, the journal under the service)."},
        {"update/work_dir", "Folder for update downloads, unpacked releases and the installer script\n"
                            "(left out: <home>/Pellindrow/update). Never a shared /tmp."},
        {"update/highest_version_file", "File that keeps the highest version this reader has run; no release below\n"
                                        "it is installed (left out: <home>/Pellindrow/highest_version)."},
        {"update/allow_md5_only", "Accept a release whose document gives only an MD5 digest (no SHA-256): true or false."},
        {"update/max_archive_mb", "Largest update archive downloaded when its document declares no size (MB)."},
        {"update/download_deadline_seconds", "Longest an update download may take in all (s)."},
        {"update/min_bytes_per_second", "Least an update download must bring per second, over each minute."},
        {"update/confirm_seconds", "How long a newly installed version has to show its main window before the\n"
                                   "old version is put back (s)."},
        {"log/max_lines", "Newest lines kept in the diagnostic log window (at least 100)."},
        {"outbox/max_records", "Back-office records held waiting before the game is taken out of service."},
        {"outbox/max_unconfirmed", "Records whose outcome is unknown held before the game is taken out of service."},
        {"outbox/max_etickets", "E-tickets held waiting before the game is taken out of service."},
        {"outbox/retry_first_ms", "First delay before a waiting record is sent again (ms)."},
        {"outbox/retry_max_ms", "Longest delay between two attempts (ms); the delay doubles up to it."},
        {"outbox/offline_allowance", "Money per card on this reader that may be played while its charges are not\n"
                                     "confirmed by the back office (it cannot be reached, or its answer was lost).\n"
                                     "0.00: a play whose charge is not confirmed gets no coin-up."},
    };
    return comments;
}

// A value as QSettings reads it back unchanged.
QString iniValue(const QString& value)
{
    // An empty value matches as well and is written bare. A comma or semicolon does not: unquoted,
    // QSettings would split the value into a list at the comma, or take the rest for a comment at
    // the semicolon.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._:+@-]*$"));
    if (plain.match(value).hasMatch())
        return value;
    QString quoted = value;
    // Backslashes are doubled first. The other way round, the backslash just put before a quote
    // would be doubled too, and the quote would end the value early. A value of a"b comes out as
    // "a\"b".
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

// Runs from the cheap tests to the full parse and stops at the first failure. The error text is
// set only on failure; on success it is left untouched. An empty file, or one with nothing but
// comments, passes, since a key left out just keeps its default.
bool SettingsFile::check(const QString& file, QString* error)
{
    // Always returns false, so that a test can record its reason and leave in one statement.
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
    // A zero byte is valid UTF-8, so the decoding below would not report it.
    if (bytes.contains('\0'))
        return fail(QStringLiteral("is not a settings file (it holds binary data)"));
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The decoder works when its result is converted to QString, so the type must be spelled out:
    // with auto the decoding would be put off and hasError() would be asked too early.
    const QString text = utf8(bytes);
    if (utf8.hasError())
        return fail(QStringLiteral("is not a settings file (it is not UTF-8 text)"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also removes the carriage return of a file with Windows line ends.
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A key must stand before the sign: "debug=" passes with an empty value, "=true" (eq is 0)
        // and "debug" (eq is -1) are refused.
        if (eq > 0 && !line.left(eq).trimmed().isEmpty())
            continue;
        return fail(QStringLiteral("is not a settings file (line %1 is neither [section] nor key=value)").arg(i + 1));
    }
    // The line test looks at form only, so QSettings has the last word on whether the file parses.
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return fail(QStringLiteral("is not a settings file"));
    return true;
}

// Does not fail: an unreadable file yields the defaults and one warning, and a bad value costs
// only its own key. It does not call check(), so a caller that wants to refuse a wrong file must
// do that itself.
SettingsFile SettingsFile::load(const QString& file, QStringList* warnings)
{
    SettingsFile c;
    if (!QFileInfo(file).isReadable()) {
        if (warnings)
            warnings->append(QStringLiteral("settings file %1 cannot be read; using the built-in defaults").arg(file));
        return c;
    }
    QSettings ini(file, QSettings::IniFormat);
    Reader r(&ini, warnings);
    readAll(c, r);
    return c;
}

// Lists the values held by base, so a default-built record gives a file of the defaults. Names
// that have no entry in keyComments() are added to undocumented, when that is given.
QString SettingsFile::settingsFileText(const SettingsFile& base, QStringList* undocumented)
{
    // A copy, because readAll() writes to its record even while listing: it sets the update
    // address from the back-office address.
    SettingsFile c = base;
    Reader r(nullptr, nullptr);
    readAll(c, r);
    const auto& comments = keyComments();
    auto comment = [&](const QString& name) {
        QString out;
        const auto it = comments.find(name);
        // A key without a comment is still written to the file, only bare.
        if (it == comments.end()) {
            if (undocumented)
                undocumented->append(name);
            return out;
        }
        // Each line of the text needs its own "; ", or the second one would be read as a setting.
        for (const QString& line : QString::fromUtf8(it->second).split(QLatin1Char('\n')))
            out += QStringLiteral("; ") + line + QLatin1Char('\n');
        return out;
    };
    // The name is passed apart from the key because the two differ inside a section: the comment
    // is found by "log/max_lines", while the line written begins with "max_lines".
    auto entry = [&](const QString& name, const Reader::Key& key) {
        // A key that must not be empty and has no value yet is shown commented out.
        const QString prefix = key.value.isEmpty() && !key.mayBeEmpty ? QStringLiteral(";") : QString();
        return comment(key.name) + prefix + name + QLatin1Char('=') + iniValue(key.value) + QStringLiteral("\n\n");
    };

    QString text = QStringLiteral(
        "; Pellindrow reader settings. Every key is listed with its value; a key left out\n"
        "; keeps its built-in default. Read at every start of the reader.\n\n");
    // Keys without a section first (QSettings' general section), then one section per
    // first part of the name, in the order the keys are read.
    for (const auto& key : r.keys())
        if (!key.name.contains(QLatin1Char('/')))
            text += entry(key.name, key);
    // Collects each section once, in order of first appearance. An INI file has no sign that ends
    // a section, which is why the keys without one had to be written before this point.
    QStringList sections;
    for (const auto& key : r.keys()) {
        const qsizetype slash = key.name.indexOf(QLatin1Char('/'));
        if (slash > 0 && !sections.contains(key.name.left(slash)))
            sections.append(key.name.left(slash));
    }
    for (const QString& section : sections) {
        text += QLatin1Char('[') + section + QStringLiteral("]\n");
        // Goes through all keys again, so a section's keys need not stand together in readAll().
        // The slash in the comparison keeps a section from claiming the keys of another whose name
        // merely begins the same way. For "log/max_lines" the section has 3 characters, and mid(4)
        // leaves "max_lines".
        for (const auto& key : r.keys())
            if (key.name.startsWith(section + QLatin1Char('/')))
                text += entry(key.name.mid(section.size() + 1), key);
    }
    return text;
}

}  // namespace pellindrow
