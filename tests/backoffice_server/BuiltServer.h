#pragma once
// The server under test as a child process: the pellindrow-backoffice of this build
// tree, found through PELLINDROW_BUILD_DIR.

#include "backoffice_server/ServeProcess.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace pellindrow::bo::test {

class BuiltServer : public bo::ServeProcess {
public:
    explicit BuiltServer(const std::vector<std::string>& args) : bo::ServeProcess(program(), args) {}

private:
    static std::string program()
    {
        const char* buildDir = std::getenv("PELLINDROW_BUILD_DIR");
        return std::string(buildDir ? buildDir : ".") + "/bin/pellindrow-backoffice";
    }
};

}  // namespace pellindrow::bo::test
