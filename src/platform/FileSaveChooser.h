// What the log export needs of the desktop: a save dialog, a notice and a folder view.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvo
{

class FileSaveChooser
{
public:
    struct Request {
        std::string suggestedName;
        std::string title;
        std::string message;
    };
    using Chosen = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~FileSaveChooser() = default;

    // Asks where to save. Calls done exactly once, with the chosen path or nothing when the
    // user cancels; may return before that (the dialog runs in the event loop).
    virtual void chooseSaveLocation(const Request& request, Chosen done) = 0;
    // A notice with one button; returns without waiting for it.
    virtual void showNotice(const std::string& message, const std::string& informativeText) = 0;
    // Shows the folder in the file manager.
    virtual void revealFolder(const std::filesystem::path& folder) = 0;
    // Says that the file was saved and where; returns without waiting. Silent unless a window
    // has a way to say it.
    virtual void reportSaved(const std::filesystem::path& file) { (void)file; }
};

} // namespace orvo
