#include "update/HttpsSocket.h"

#include "backoffice/HttpClient.h"

#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

#include <functional>

namespace pellindrow::Updater {

namespace {

const QRegularExpression& credentialForm()
{
    static const QRegularExpression form(QStringLiteral("^(?:https?://)([^:/\\x20@]+):([^:/\\x20@]*)@(.*)"),
                                         QRegularExpression::CaseInsensitiveOption);
    return form;
}

int defaultPort(const QUrl& url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

}  // namespace

bool CredentialsMayFollow(const QUrl& from, const QUrl& to)
{
    return from.scheme().compare(to.scheme(), Qt::CaseInsensitive) == 0 &&
           from.host().compare(to.host(), Qt::CaseInsensitive) == 0 && defaultPort(from) == defaultPort(to);
}

QString Redacted(const QString& address)
{
    const QRegularExpressionMatch m = credentialForm().match(address.trimmed());
    if (!m.hasMatch())
        return address;
    const QString scheme = address.trimmed().left(8).toLower() == QLatin1String("https://") ? QStringLiteral("https://")
                                                                                           : QStringLiteral("http://");
    return scheme + m.captured(3);
}

HTTPSSocket::HTTPSSocket(QObject* parent) : QObject(parent) {}

HTTPSSocket::~HTTPSSocket()
{
    Disconnect();
}

QString HTTPSSocket::SetSecure(const QString& address)
{
    const QString trimmed = address.trimmed();
    const bool secure = ForceSecure || trimmed.left(8).toLower() == QLatin1String("https://");
    QString rest = trimmed;
    const QRegularExpressionMatch m = credentialForm().match(trimmed);
    if (m.hasMatch()) {
        Username = QUrl::fromPercentEncoding(m.captured(1).toUtf8());
        Password = QUrl::fromPercentEncoding(m.captured(2).toUtf8());
        rest = m.captured(3);
    } else {
        Username.clear();
        Password.clear();
        static const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
        rest.remove(scheme);
    }
    return (secure ? QStringLiteral("https://") : QStringLiteral("http://")) + rest;
}

HTTPSSocket::Response HTTPSSocket::perform(const QString& address, int timeoutSeconds, bool headersOnly, qint64 maxBytes)
{
    HttpTransfer request;
    request.url = SetSecure(address);
    request.timeoutSeconds = timeoutSeconds;
    request.headersOnly = headersOnly;
    request.maxBytes = maxBytes;
    request.username = Username;
    request.password = Password;
    const HttpTransferResult result = httpTransfer(request);
    Response r;
    r.errorCode = result.curlCode;
    r.status = result.status;
    r.body = result.body;
    r.location = result.location;
    r.tooLarge = result.tooLarge;
    return r;
}

HTTPSSocket::Response HTTPSSocket::Get(const QString& address, int timeoutSeconds, qint64 maxBytes)
{
    return perform(address, timeoutSeconds, false, maxBytes);
}

HTTPSSocket::Response HTTPSSocket::GetHeaders(const QString& address, int timeoutSeconds)
{
    // No body comes, and the length a target declares is no reason to stop here.
    return perform(address, timeoutSeconds, true, -1);
}

QString HTTPSSocket::GetRedirectAddress(const QString& address, int timeoutSeconds, int maxRedirects)
{
    if (address.trimmed().isEmpty())
        return {};
    QString current = address;
    for (int step = 0; maxRedirects <= 0 || step < maxRedirects; ++step) {
        const Response r = GetHeaders(current, timeoutSeconds);
        if (r.errorCode != 0 || r.location.trimmed().isEmpty())
            break;
        QString next = r.location.trimmed();
        // A hop on the same server keeps the credentials the first address carried, the
        // way a browser keeps them for the site that asked; never a hop from https to
        // plain http, where they would cross the network readable.
        const QUrl from(SetSecure(current)), to(next);
        if (!Username.isEmpty() && to.userName().isEmpty() && CredentialsMayFollow(from, to)) {
            QUrl withCredentials(to);
            withCredentials.setUserName(Username);
            withCredentials.setPassword(Password);
            next = withCredentials.toString(QUrl::FullyEncoded);
        }
        current = next;
    }
    return current.trimmed();
}

void HTTPSSocket::join()
{
    if (worker_.joinable())
        worker_.join();
}

void HTTPSSocket::Disconnect()
{
    ++generation_;
    abort_ = true;
    join();
    running_ = false;
}

void HTTPSSocket::GetToFile(const QString& address, const QString& filePath, qint64 maxBytes)
{
    Disconnect();
    abort_ = false;
    running_ = true;
    const int generation = generation_.load();
    HttpTransfer request;
    request.url = SetSecure(address);
    request.username = Username;
    request.password = Password;
    request.outputFile = filePath;
    request.maxBytes = maxBytes;
    // Runs on the download thread; every signal is carried to this object's thread and
    // dropped there when the download was abandoned meanwhile.
    worker_ = std::thread([this, request, generation]() mutable {
        auto post = [this, generation](std::function<void()> fn) {
            QMetaObject::invokeMethod(
                this,
                [this, generation, fn] {
                    if (generation == generation_.load())
                        fn();
                },
                Qt::QueuedConnection);
        };
        qint64 last = -1;
        request.progress = [this, &last, post](qint64 now, qint64 total) {
            if (abort_.load())
                return false;
            if (now != last && now > 0) {
                last = now;
                post([this, now, total] { emit ReceiveProgress(now, total); });
            }
            return true;
        };
        const HttpTransferResult result = httpTransfer(request);
        running_ = false;
        if (abort_.load())
            return;
        if (result.curlCode == CURLE_OK)
            post([this, status = result.status] { emit DownloadComplete(status); });
        else
            post([this, code = result.tooLarge ? int(CURLE_FILESIZE_EXCEEDED) : result.curlCode] { emit Error(code); });
    });
}

}  // namespace pellindrow::Updater
