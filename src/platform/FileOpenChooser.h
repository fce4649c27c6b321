// What picking a file to open needs of the desktop: an open dialog that answers later.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class FileOpenChooser
{
public:
    struct Request {
        std::string message;
        // Extensions without the dot; files are offered whatever the letter case of theirs.
        std::vector<std::string> extensions;
    };
    using Chosen = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~FileOpenChooser() = default;

    // Asks for one existing file. Calls done exactly once, with the file or nothing when the user
    // cancels; may return before that (the dialog runs in the event loop).
    virtual void chooseFile(const Request& request, Chosen done) = 0;
};

} // namespace orvo
