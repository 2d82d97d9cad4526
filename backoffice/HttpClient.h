#pragma once
// One synchronous GET (or header request) with a fresh connection, on libcurl.

#include "app/App.h"

#include <QString>

namespace pellindrow {

// Sends a GET and waits for the body or the time-out; never throws.
HttpReply httpGet(const QString& url, int timeoutSeconds);

// Requests only the response headers; true when any came back within the time-out.
bool httpHeadersArrive(const QString& url, int timeoutSeconds);

}  // namespace pellindrow
