#pragma once
// Debian's nginx, started by a test on a free loopback port with its own configuration
// in a temporary folder: serves files from www(), a chain of redirects
// (/chainN/x answers with a redirect to /chain(N-1)/x, /chain1/x to /x), a folder
// behind basic authentication (/private/, user "updater", password "s3cret pass"), and
// /empty500 (status 500 with an empty body). Every request is logged with its
// Authorization header so tests can see when credentials were sent.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace pellindrow::test {

class Nginx {
public:
    Nginx();
    ~Nginx();

    bool started() const { return port_ > 0; }
    QString error() const { return error_; }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    QString base() const;
    // The folder served at "/".
    QString www() const;
    // Writes a file below www().
    void put(const QString& relativePath, const QByteArray& content) const;
    // Access log lines so far: "METHOD URI STATUS AUTH", AUTH "-" when none was sent.
    QStringList requests() const;

    static constexpr const char* kUser = "updater";
    static constexpr const char* kPassword = "s3cret pass";

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
    QString error_;
};

}  // namespace pellindrow::test
