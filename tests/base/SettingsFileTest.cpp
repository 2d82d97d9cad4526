/*
 * Checks how the reader's settings are loaded, written out and judged usable. Most load tests pass
 * INI text through loadText, which puts it in a temporary file and collects the warnings. A key
 * that is absent or has a bad value keeps its default, and a bad value also gives a warning. The
 * writing test sends a whole settings text back through the same loader. SettingsFile::check is
 * tested apart, on files that are missing, not settings at all, or valid.
 */
#include "base/SettingsFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pellindrow;

namespace {

// Writes the bytes unchanged, so a test controls line ends and escapes exactly. The temporary
// folder is deleted on return, so the settings returned must not depend on the file any more.
SettingsFile loadText(const QByteArray& ini, QStringList* warnings)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("reader.ini");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    // Closing flushes the text to disk; load opens the file by its path and would otherwise find
    // it empty or cut short.
    f.close();
    return SettingsFile::load(path, warnings);
}

}  // namespace

TEST(ConfigTest, defaultsAreTheReadersBuiltInValues)
{
    const SettingsFile c;
    EXPECT_EQ(c.home, "/home/pi");
    EXPECT_EQ(c.backofficePath, "/QEL/");
    EXPECT_TRUE(c.deviceSecret.isEmpty());  // no proof headers unless a secret is set
    EXPECT_EQ(c.gpioLibrary, "libwiringPi.so");
    EXPECT_EQ(c.gpioBackend, "wiringpi");
    EXPECT_EQ(c.gpioChip, "/dev/gpiochip0");
    EXPECT_EQ(c.gpiodLibrary, "libgpiod.so.2");
    EXPECT_EQ(c.kioskDevice, "/dev/ttyUSB0");
    EXPECT_TRUE(c.debug);
    // From here on the values are paths built from home, not settings of their own.
    EXPECT_EQ(c.netstatFile(), "/home/pi/Pellindrow/Netstat.txt");
    EXPECT_EQ(c.attractPageFile(), "/home/pi/Pellindrow/index.html");
    EXPECT_EQ(c.ledScriptDir(), "/home/pi/Development/APA102_Pi");
    EXPECT_EQ(c.ledAutostartEntry(), "/home/pi/.config/autostart/lights.desktop");
    EXPECT_EQ(c.checkAndResetProgram(), "/home/pi/checkandreset/checkandreset");
}

TEST(ConfigTest, fileOverridesOnlyTheKeysItHolds)
{
    QStringList warnings;
    // home and debug stand before the first section, so they belong to none; the other keys are
    // named section/key, as in backoffice/address.
    const SettingsFile c = loadText("home=/tmp/reader/\n"
                              "debug=false\n"
                              "[backoffice]\naddress=127.0.0.1:8123\ndevice_secret=0a1b2c\n"
                              "[device]\ncode=ABC123\n"
                              "[gpio]\nlibrary=/opt/sim/libwiringPi.so\nbackend=GPIOD\nchip=/dev/gpiochip4\n",
                              &warnings);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    // The final slash of "/tmp/reader/" is dropped, so the paths built from home get no double
    // slash.
    EXPECT_EQ(c.home, "/tmp/reader");
    EXPECT_EQ(c.netstatFile(), "/tmp/reader/Pellindrow/Netstat.txt");
    EXPECT_FALSE(c.debug);
    EXPECT_EQ(c.backofficeAddress, "127.0.0.1:8123");
    EXPECT_EQ(c.deviceSecret, "0a1b2c");
    EXPECT_EQ(c.deviceCodeOrBoard(), "ABC123");
    EXPECT_EQ(c.gpioLibrary, "/opt/sim/libwiringPi.so");
    EXPECT_EQ(c.gpioBackend, "gpiod") << "letter case ignored, kept in lower case";
    EXPECT_EQ(c.gpioChip, "/dev/gpiochip4");
    EXPECT_EQ(c.gpiodLibrary, "libgpiod.so.2");
    EXPECT_EQ(c.backofficePath, "/QEL/");
    EXPECT_EQ(c.kioskDevice, "/dev/ttyUSB0");
}

TEST(ConfigTest, httpsBackOffice_addressKeepsItsSchemeAndTheUpdateAddressFollows)
{
    QStringList warnings;
    const SettingsFile c = loadText("[backoffice]\naddress=https://office.example:8443\nca_file=/etc/pellindrow/office-ca.pem\n",
                              &warnings);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_EQ(c.backofficeAddress, "https://office.example:8443");
    EXPECT_EQ(c.backofficeCaFile, "/etc/pellindrow/office-ca.pem");
    // The file sets no update address, so it is made from the office's, with scheme and port kept.
    EXPECT_EQ(c.updateUrl, "https://office.example:8443/QEL/PellindrowUpdates/UpdateInformation.html");
}

TEST(ConfigTest, badValuesKeepTheDefaultAndNameTheKey)
{
    // `key` is the name the warning must use, and `kept` the default it must quote, written as
    // text even for numbers and switches.
    struct Case {
        QByteArray ini;
        const char* key;
        const char* kept;
    };
    const Case cases[] = {
        {"home=relative/path\n", "home", "/home/pi"},
        {"[backoffice]\naddress=http://x/\n", "backoffice/address", "127.0.0.1"},
        {"[backoffice]\naddress=ftp://x\n", "backoffice/address", "127.0.0.1"},
        {"[backoffice]\naddress=https://x/QEL\n", "backoffice/address", "127.0.0.1"},
        {"[backoffice]\nca_file=ca.pem\n", "backoffice/ca_file", ""},
        {"[backoffice]\npath=QEL\n", "backoffice/path", "/QEL/"},
        {"debug=maybe\n", "debug", "true"},
        {"[network]\nping_host=\"x; reboot\"\n", "network/ping_host", "www.google.com"},
        // A line break inside a quoted value: "$" in a pattern matches before a final
        // line break, so it must not end the check.
        {"[network]\nping_host=\"example.com\\n\"\n", "network/ping_host", "www.google.com"},
        {"[backoffice]\naddress=\"10.0.0.5\\n\"\n", "backoffice/address", "127.0.0.1"},
        {"[network]\nprobe_url=ftp://example\n", "network/probe_url", "http://www.google.com"},
        {"[log]\nmax_lines=ten\n", "log/max_lines", "5000"},
        {"[gpio]\nbackend=sysfs\n", "gpio/backend", "wiringpi"},
        {"[gpio]\nchip=gpiochip0\n", "gpio/chip", "/dev/gpiochip0"},
    };
    for (const Case& c : cases) {
        QStringList warnings;
        const SettingsFile loaded = loadText(c.ini, &warnings);
        // Ends the test on a wrong count, because first() below must not be called on an empty
        // list.
        ASSERT_EQ(warnings.size(), 1) << c.key;
        EXPECT_TRUE(warnings.first().contains(c.key)) << warnings.first().toStdString();
        // The kept value is looked for inside quotes, so the empty default of ca_file still has to
        // appear, as "".
        EXPECT_TRUE(warnings.first().contains(QString("\"%1\"").arg(c.kept))) << warnings.first().toStdString();
        const SettingsFile defaults;
        EXPECT_EQ(loaded.home, defaults.home);
        EXPECT_EQ(loaded.backofficeAddress, defaults.backofficeAddress);
        EXPECT_EQ(loaded.pingHost, defaults.pingHost);
        EXPECT_EQ(loaded.debug, defaults.debug);
    }
}

TEST(ConfigTest, unreadableFileIsReportedAndDefaultsStand)
{
    QStringList warnings;
    // A missing file is no failure of load: it gives one warning naming the path and returns
    // usable defaults. SettingsFile::check is the stricter one and refuses such a file.
    const SettingsFile c = SettingsFile::load("/nonexistent/reader.ini", &warnings);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains("/nonexistent/reader.ini"));
    EXPECT_EQ(c.home, "/home/pi");
}

TEST(ConfigTest, boardSerialComesFromCpuinfo)
{
    // The value is what follows the colon, without the blanks around it and with its leading zeros
    // kept. Text without a Serial line gives an empty string.
    EXPECT_EQ(serialFromCpuinfo("processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 00000000a1b2c3d4\nModel\t: Pi\n"),
              "00000000a1b2c3d4");
    EXPECT_EQ(serialFromCpuinfo("processor\t: 0\nmodel name\t: x86\n"), "");
}

// The settings file an installation ships is written from the keys load() reads: it
// must name every key with a comment, and reading it back must give the values it was
// written from without a warning (a value QSettings would split or mangle fails here).
TEST(ConfigTest, settingsFileListsEveryKeyAndReadsBackAsWritten)
{
    // Each value set here differs from its default, so reading it back cannot succeed just because
    // the key was skipped.
    SettingsFile values;
    values.home = "/var/lib/pellindrow";
    values.deviceSecret = "0a1b2c";
    values.probeUrl = "http://probe.example/a,b;c?x=\"1\"";  // QSettings splits on ',' and cuts at ';'
    values.logMaxLines = 777;
    values.debug = false;
    values.gpioBackend = "gpiod";  // as the package writes it
    QStringList undocumented;
    const QString text = SettingsFile::settingsFileText(values, &undocumented);
    EXPECT_TRUE(undocumented.isEmpty()) << "keys without a comment: " << undocumented.join(", ").toStdString();

    // The semicolon in ";code=" matters: the key must be listed but commented out, so that an
    // installation falls back to the board's serial.
    for (const char* key : {"home=", "debug=", "[backoffice]", "address=", "device_secret=", ";code=", "[network]",
                            "probe_url=", "[outbox]", "retry_max_ms=", "[update]", "public_key="})
        EXPECT_TRUE(text.contains(QLatin1String(key))) << key;

    QStringList warnings;
    const SettingsFile back = loadText(text.toUtf8(), &warnings);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_EQ(back.home, values.home);
    EXPECT_EQ(back.deviceSecret, values.deviceSecret);
    EXPECT_EQ(back.probeUrl, values.probeUrl);
    EXPECT_EQ(back.logMaxLines, 777);
    EXPECT_FALSE(back.debug);
    EXPECT_TRUE(back.deviceCode.isEmpty());  // listed, commented out: the board's serial is used
    EXPECT_EQ(back.updateUrl, values.updateUrl);
    EXPECT_EQ(back.outboxRetryMaxMs, values.outboxRetryMaxMs);
    EXPECT_EQ(back.kioskDevice, values.kioskDevice);
    EXPECT_EQ(back.gpioBackend, "gpiod");
    EXPECT_EQ(back.gpioChip, values.gpioChip);
}

// ---------------------------------------------------------------- files the reader cannot use

namespace {
struct CheckCase {
    const char* name;
    // Null and empty differ here: QByteArray() means that no file is made, while "" makes an empty
    // file, which counts as usable.
    QByteArray content;  // written to the file; null: no file at all
    bool usable;
    const char* says;    // part of the error
};

// A xorshift generator with a fixed start value: the 4096 bytes are the same in every run, so a
// failure can be repeated. The start must not be zero, since shifts and XORs of zero stay zero.
QByteArray randomBytes()
{
    QByteArray bytes;
    quint32 x = 2463534242u;
    for (int i = 0; i < 4096; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes.append(static_cast<char>(x & 0xff));
    }
    return bytes;
}

const CheckCase kCheckCases[] = {
    {"missingFile", QByteArray(), false, "does not exist"},
    {"randomBytes", randomBytes(), false, "not a settings file"},
    {"textThatIsNotSettings", "this is a shopping list\nmilk\n", false, "line 1"},
    {"latin1NotUtf8", "home=/home/caf\xe9\n", false, "not a settings file"},
    {"settingsFile", "; reader on game 7\nhome=/home/pi\n\n[backoffice]\naddress=10.0.0.5\n", true, ""},
    {"emptyFile", "", true, ""},
};
}  // namespace

class ConfigCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConfigCheckTest, onlyAnExistingSettingsFileIsUsable)
{
    const CheckCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath("reader.ini");
    if (!c.content.isNull()) {
        // The file object ends with this block, which closes and flushes it before check reads the
        // path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
    }
    QString error;
    EXPECT_EQ(SettingsFile::check(path, &error), c.usable);
    // A refusal must name the file and the reason. For a usable file only the result is checked,
    // not the error text.
    if (!c.usable) {
        EXPECT_TRUE(error.contains(path)) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
    }
}

// Uses the row's name as the test's name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ConfigCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigCheckTest, aFolderIsNotASettingsFile)
{
    QTemporaryDir dir;
    QString error;
    // The path exists, so this must be refused for a different reason than a missing file.
    EXPECT_FALSE(SettingsFile::check(dir.path(), &error));
    EXPECT_TRUE(error.contains("not a file")) << error.toStdString();
}
