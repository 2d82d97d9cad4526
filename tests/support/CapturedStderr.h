#pragma once
// Standard error into a file for the life of the object, for tests of what the
// reader says there.

#include <QString>

#include <cstdio>

#include <unistd.h>

namespace pellindrow::test {

class CapturedStderr {
public:
    CapturedStderr()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    ~CapturedStderr()
    {
        restore();
        std::fclose(file_);
    }
    QString text()
    {
        std::fflush(stderr);
        QString out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out += QString::fromLocal8Bit(buf, static_cast<qsizetype>(n));
        return out;
    }
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    int saved_ = -1;
    FILE* file_ = nullptr;
};


}  // namespace pellindrow::test
