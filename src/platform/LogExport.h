// Packs the endpoint-log folder, every session of every run, into one zip archive for the user.
#pragma once

#include "platform/FileSaveChooser.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::LogExporter
{

// The texts of the export, in English: the window that shows them translates them.
inline constexpr std::string_view nothingToExportMessage = "No logs have been written yet";
inline constexpr std::string_view nothingToExportInformative = "There is no entry to export.";
inline constexpr std::string_view saveTitle = "Save the encrypted log";
inline constexpr std::string_view saveMessage
    = "The file is encrypted. Only the holder of the private key can decrypt it.";
inline constexpr std::string_view saveFailedMessage = "The log could not be saved";
// Name of the folder at the top of every archive.
inline constexpr std::string_view archiveFolderName = "OrvoTokenManager";

// "OrvoTokenManager-logs-yyyyMMdd-HHmmss.zip" in local time.
std::string archiveName(std::chrono::system_clock::time_point time);

// Builds the archive of the log folder in a private temporary folder and yields its path; the
// caller owns that folder. Nothing when the log folder is missing or the archive fails.
std::optional<std::filesystem::path> makeArchive(const std::filesystem::path& logsRoot);
// Same for the folder of the process's endpoint logger.
std::optional<std::filesystem::path> makeArchive();

// Copies the archive to the destination, replacing a file there only once the copy is whole.
bool saveCopy(const std::filesystem::path& archive, const std::filesystem::path& destination, std::string& error);

// Builds the archive and lets the user save it; done (optional) gets true when a copy was saved.
void saveWithPanel(
    FileSaveChooser& chooser, const std::filesystem::path& logsRoot, std::function<void(bool)> done = {});
void saveWithPanel(FileSaveChooser& chooser);
// There is no sharing service on this desktop: sharing saves.
void shareWithPicker(FileSaveChooser& chooser);
// Shows the log folder.
void revealInFileManager(FileSaveChooser& chooser);

} // namespace orvo::LogExporter
