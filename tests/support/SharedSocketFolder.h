#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvo::test
{

// The folder the agent makes in the machine's own /tmp for its sockets when their paths would not
// fit elsewhere: taken away again at the end of the test that made it, so that a run leaves nothing
// behind, unless it was there before (a real agent's) or still holds something.
struct SharedSocketFolder {
    std::filesystem::path path = "/tmp/OrvoTokenManager-" + std::to_string(::geteuid());
    bool wasThere = std::filesystem::exists(path);
    SharedSocketFolder() = default;
    SharedSocketFolder(const SharedSocketFolder&) = delete;
    SharedSocketFolder& operator=(const SharedSocketFolder&) = delete;
    ~SharedSocketFolder()
    {
        std::error_code ignored;
        if (!wasThere)
            std::filesystem::remove(path, ignored);
    }
};

} // namespace orvo::test
