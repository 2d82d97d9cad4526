#pragma once
// Building the back office's request addresses.

#include <QString>

#include <utility>
#include <vector>

namespace pellindrow {

// Percent-encodes a query value: RFC 3986 unreserved characters stay as they are, so
// ordinary card numbers and amounts such as "1.00" go out byte for byte, while "&",
// "=", "#", "+" and spaces can no longer change what the request asks.
QString encodeQueryValue(const QString& value);

// "http://" + address (none when the address begins with "https://") + path + script
// text + first value, then each further key text ("&device_id=") with its value; values
// are percent-encoded.
using QueryArgs = std::vector<std::pair<QString, QString>>;
QString requestAddress(const QString& webAddress, const QString& webPath, const QString& script,
                       const QString& firstValue, const QueryArgs& more = {});

}  // namespace pellindrow
