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

inline constexpr std::string_view nothingToExportMessage = "Логи ещё не создавались";
inline constexpr std::string_view nothingToExportInformative = "Нет ни одной записи для экспорта.";
inline constexpr std::string_view saveTitle = "Сохранить зашифрованный лог";
inline constexpr std::string_view saveMessage
    = "Файл зашифрован. Расшифровать сможет только владелец приватного ключа.";
inline constexpr std::string_view saveFailedMessage = "Не удалось сохранить лог";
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
