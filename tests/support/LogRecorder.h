#pragma once
// The diagnostic log's sink for a test: installed while it lives, it collects every
// line shown and says the log is on or off as the settings record it watches does
// (App.Debug; on when it watches none).

#include "base/Log.h"
#include "base/Settings.h"

#include <QStringList>

#include <functional>

namespace pellindrow::test {

class LogRecorder : public LogSink {
public:
    LogRecorder() { installLogSink(this); }
    ~LogRecorder() override { installLogSink(nullptr); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    bool debugLogOn() const override { return !settings || settings->Debug; }
    void showLogLine(const QString& line) override
    {
        lines << line;
        if (onLine)
            onLine(line);
    }

    const Settings* settings = nullptr;         // whose Debug switches the log
    QStringList lines;                           // every line shown so far
    std::function<void(const QString&)> onLine;  // and where else they go
};

}  // namespace pellindrow::test
