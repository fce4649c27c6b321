// What the import form needs of the desktop: a dialog that picks one existing file.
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
        // Without the dot, in the order offered ("pem", "der", ...).
        std::vector<std::string> extensions;
    };
    using Chosen = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~FileOpenChooser() = default;

    // Calls done exactly once, with the chosen file or nothing when the user cancels; may
    // return before that (the dialog runs in the event loop).
    virtual void chooseFile(const Request& request, Chosen done) = 0;
};

} // namespace orvo
