#pragma once
// The settings file: the reader's fixed paths, addresses and device names, read from
// the INI file given with --config. Missing keys keep their defaults; a key with a
// bad value is reported on standard error and keeps its default.

#include <QString>
#include <QStringList>

namespace pellindrow {

struct SettingsFile {
    QString home = QStringLiteral("/home/pi");
    // App.WebAddress: HOST[:PORT], or https://HOST[:PORT] for a back office served over HTTPS.
    QString backofficeAddress = QStringLiteral("127.0.0.1");
    // backoffice/ca_file: the CA certificates (PEM) an https back office's certificate is
    // verified against; empty: the system's.
    QString backofficeCaFile;
    QString backofficePath = QStringLiteral("/QEL/");          // App.WebPath
    // Signs every back-office request (backoffice/device_secret); empty sends no proof.
    QString deviceSecret;
    QString deviceCode;  // empty: read from the board when needed (see deviceCodeOrBoard)
    QString probeUrl = QStringLiteral("http://www.google.com");
    QString pingAddress = QStringLiteral("8.8.8.8");
    QString pingHost = QStringLiteral("www.google.com");
    // How the game's lines are reached (gpio/backend): "wiringpi" loads gpioLibrary by
    // name; "gpiod" opens the kernel's GPIO character device gpioChip through
    // gpiodLibrary (libgpiod), as on current Raspberry Pi OS, which has no wiringPi.
    QString gpioBackend = QStringLiteral("wiringpi");
    QString gpioLibrary = QStringLiteral("libwiringPi.so");
    QString gpioChip = QStringLiteral("/dev/gpiochip0");
    QString gpiodLibrary = QStringLiteral("libgpiod.so.2");
    QString kioskDevice = QStringLiteral("/dev/ttyUSB0");
    QString updateUrl = QStringLiteral("http://127.0.0.1/QEL/PellindrowUpdates/UpdateInformation.html");
    QString updatePublicKey;  // hex DER of the update key
    // Where the detached installer script and the program it starts write their output;
    // empty: where the reader writes its own (the journal under the service), so the
    // new reader's lines after an update are read where the old one's were.
    QString updateInstallerLog;
    // The update's own folder for downloads, unpacked releases and the installer
    // script; empty: <home>/Pellindrow/update (see updateWorkFolder).
    QString updateWorkDir;
    // The highest version this reader has run; empty: <home>/Pellindrow/highest_version.
    QString updateHighestVersionFile;
    // Accept a release checked by MD5 alone (documents from before SHA-256).
    bool updateAllowMd5Only = false;
    // Download limits: the archive's size when its document declares none, the
    // whole download's deadline, and the least it must bring per second.
    int updateMaxArchiveMb = 256;
    int updateDownloadDeadlineSeconds = 1800;
    int updateMinBytesPerSecond = 1024;
    // How long a newly installed version has to show its main window before the old
    // one is put back.
    int updateConfirmSeconds = 600;
    bool debug = true;        // App.Debug
    int logMaxLines = 5000;   // newest lines kept in the diagnostic log
    // Store-and-forward of the back-office records: the largest number of records and
    // the largest e-ticket value held waiting before the game is taken out of service,
    // and the retry delays (doubling from the first up to the longest).
    int outboxMaxRecords = 500;
    // Records sent whose outcome is unknown, at which the game is taken out of service
    // until a technician settles them (pellindrow outbox list / settle).
    int outboxMaxUnconfirmed = 20;
    int outboxMaxETickets = 20000;
    int outboxRetryFirstMs = 2000;
    int outboxRetryMaxMs = 60000;
    // Money per card on this reader that gets its coin-up while its charge is not
    // confirmed yet (outbox/offline_allowance).
    QString outboxOfflineAllowance = QStringLiteral("0.00");

    // Paths under home.
    QString pellindrowDir() const { return home + QStringLiteral("/Pellindrow"); }
    QString netstatFile() const { return pellindrowDir() + QStringLiteral("/Netstat.txt"); }
    QString attractPageFile() const { return pellindrowDir() + QStringLiteral("/index.html"); }
    QString outboxDir() const { return pellindrowDir() + QStringLiteral("/outbox"); }
    QString ledScriptDir() const { return home + QStringLiteral("/Development/APA102_Pi"); }
    QString ledAutostartEntry() const { return home + QStringLiteral("/.config/autostart/lights.desktop"); }
    QString checkAndResetProgram() const { return home + QStringLiteral("/checkandreset/checkandreset"); }
    QString updateWorkFolder() const
    {
        return updateWorkDir.isEmpty() ? pellindrowDir() + QStringLiteral("/update") : updateWorkDir;
    }
    QString highestVersionFile() const
    {
        return updateHighestVersionFile.isEmpty() ? pellindrowDir() + QStringLiteral("/highest_version")
                                                  : updateHighestVersionFile;
    }

    // The device code: the configured one, else the board's serial number from
    // /proc/cpuinfo, else /etc/machine-id.
    QString deviceCodeOrBoard() const;

    // Reads `file`; problems are appended to `warnings` (one line each, naming the key
    // and the default kept). A file that cannot be read is one warning.
    static SettingsFile load(const QString& file, QStringList* warnings);

    // The text of a settings file that lists every key load() reads, each with a
    // comment and the value it has in `values`, so an installation ships a file that
    // names every setting. Keys that have no comment are appended to `undocumented`.
    static QString settingsFileText(const SettingsFile& values, QStringList* undocumented);

    // True when `file` exists, can be read and is a settings file (text lines that are
    // blank, comments, [sections] or key=value); else false with `error` saying why.
    // A reader pointed at a file it cannot use must not start on the defaults.
    static bool check(const QString& file, QString* error);
};

// Board identity helpers, split out so tests can feed them text.
QString serialFromCpuinfo(const QString& cpuinfo);

}  // namespace pellindrow
