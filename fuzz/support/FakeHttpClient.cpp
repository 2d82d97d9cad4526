#include "fuzz/support/FakeHttpClient.h"

#include "backoffice/HttpClient.h"

namespace pellindrow {
namespace {
QString& body()
{
    static QString text;
    return text;
}
}  // namespace

void fuzz::setNextReplyBody(const QString& text)
{
    body() = text;
}

HttpReply httpGet(const QString&, int)
{
    return {body(), HttpOk, false};
}

HttpReply httpGet(const QString&, int, const std::atomic<bool>*, const std::function<bool()>&)
{
    return {body(), HttpOk, false};
}

bool httpHeadersArrive(const QString&, int)
{
    return true;
}

}  // namespace pellindrow
