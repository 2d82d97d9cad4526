#pragma once
// Stands in for the reader's HTTP client in the fuzz targets: every GET "answers" with
// the body set here, so the code that reads replies sees the fuzzer's bytes without a
// network.

#include <QString>

namespace pellindrow::fuzz {

void setNextReplyBody(const QString& body);

}  // namespace pellindrow::fuzz
