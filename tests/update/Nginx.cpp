#include "tests/update/Nginx.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

namespace pellindrow::test {

namespace {

int freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

}  // namespace

Nginx::Nginx()
{
    const QString root = dir_.path();
    QDir(root).mkpath(QStringLiteral("www/private"));
    QDir(root).mkpath(QStringLiteral("tmp"));
    QFile(root + QStringLiteral("/www/blank.txt")).open(QIODevice::WriteOnly);
    QFile pw(root + QStringLiteral("/htpasswd"));
    pw.open(QIODevice::WriteOnly);
    pw.write(QByteArray(kUser) + ":{PLAIN}" + kPassword + "\n");
    pw.close();

    QString chain;
    for (int k = 1; k <= 8; ++k)
        chain += QStringLiteral("    location ^~ /chain%1/ { rewrite ^/chain%1/(.*)$ %2/$1 redirect; }\n")
                     .arg(k)
                     .arg(k == 1 ? QString() : QStringLiteral("/chain%1").arg(k - 1));

    // The port can be taken between the probe and nginx's bind; a few tries cover that.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const int port = freeLoopbackPort();
        const QString conf = QStringLiteral(
                                 "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                 "error_log %1/error.log;\npid %1/nginx.pid;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n"
                                 "  log_format t '$request_method $uri $status \"$http_authorization\"';\n"
                                 "  access_log %1/access.log t;\n"
                                 "  client_body_temp_path %1/tmp/body; proxy_temp_path %1/tmp/proxy;\n"
                                 "  fastcgi_temp_path %1/tmp/fcgi; uwsgi_temp_path %1/tmp/uwsgi; scgi_temp_path %1/tmp/scgi;\n"
                                 "  default_type application/octet-stream;\n"
                                 "  types { text/html html; application/zip zip; }\n"
                                 "  server {\n"
                                 "    listen 127.0.0.1:%2;\n"
                                 "    root %1/www;\n"
                                 "%3"
                                 "    location /private/ { auth_basic \"updates\"; auth_basic_user_file %1/htpasswd; }\n"
                                 "    location = /empty500 { error_page 500 /blank.txt; return 500; }\n"
                                 "  }\n"
                                 "}\n")
                                 .arg(root)
                                 .arg(port)
                                 .arg(chain);
        QFile f(root + QStringLiteral("/nginx.conf"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(conf.toUtf8());
        f.close();
        QFile::remove(root + QStringLiteral("/error.log"));

        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("/usr/sbin/nginx"),
                       {QStringLiteral("-p"), root, QStringLiteral("-c"), root + QStringLiteral("/nginx.conf")});
        if (!process_.waitForStarted(10000)) {
            error_ = QStringLiteral("nginx could not be started: ") + process_.errorString();
            return;
        }
        // Ready once it accepts a connection; gone if the port was taken meanwhile.
        for (;;) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            if (s.waitForConnected(200)) {
                port_ = port;
                break;
            }
            if (process_.state() == QProcess::NotRunning || process_.waitForFinished(50)) {
                error_ = QString::fromLocal8Bit(process_.readAll());
                break;
            }
        }
    }
}

Nginx::~Nginx()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

QString Nginx::base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

QString Nginx::www() const
{
    return dir_.path() + QStringLiteral("/www");
}

void Nginx::put(const QString& relativePath, const QByteArray& content) const
{
    const QString path = www() + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
}

QStringList Nginx::requests() const
{
    QFile f(dir_.path() + QStringLiteral("/access.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString& line : lines)
        line.replace(QLatin1String("\"\""), QLatin1String("-")).remove(QLatin1Char('"'));
    return lines;
}

}  // namespace pellindrow::test
