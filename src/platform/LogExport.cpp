/*
 * Packs the endpoint log folder into a zip archive inside a fresh private temporary folder and
 * hands it to the desktop's save dialog. makeArchive walks the log root with fillArchive, adding
 * folders and regular files under one top folder with owner-only Unix modes. Each .enc file is cut
 * to its last whole record, so a file still being written exports without a torn record.
 * saveWithPanel builds the archive before asking where to save, copies it over the chosen path
 * through a temporary sibling, and removes the archive's folder whatever the outcome. The
 * overloads without a log root use the shared logger's root.
 */
#include "platform/LogExport.h"

#include "core/Log.h"
#include "platform/EndpointFileLogger.h"
#include "platform/EndpointLogFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace orvo::LogExporter
{

namespace
{

namespace fs = std::filesystem;

// Falls back to /tmp when no temp path is known. mkdtemp replaces the six X's in place, so it
// needs a writable NUL-terminated buffer, hence the vector copy.
std::optional<fs::path> makePrivateTempDir()
{
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / "OrvoTokenManager-export-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp creates the folder with mode 0700.
    if (!::mkdtemp(buffer.data()))
        return std::nullopt;
    return fs::path(buffer.data());
}

void removeQuietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool addDirectory(zip_t* archive, const std::string& name)
{
    const zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0)
        return false;
    // For ZIP_OPSYS_UNIX the mode sits in the upper 16 bits of the external attributes, so
    // extractors recreate the folder as owner-only.
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0700u) << 16);
    return true;
}

bool addFile(zip_t* archive, const std::string& name, const fs::path& file)
{
    std::error_code error;
    std::uint64_t size = fs::file_size(file, error);
    if (error)
        return false;
    // The logger may be writing: take the file as it stood, ending at its last whole record.
    const bool encryptedLog = file.extension() == ".enc";
    if (encryptedLog)
        size = LogCrypto::completeLength(file, size);
    // A completeLength of 0 (header not whole) gives an empty entry; otherwise only the first size
    // bytes are read. For example, a 58-byte header, one record of a 68-byte entry (68 + 32 = 100)
    // and a half-written second record give 158.
    zip_source_t* source = size == 0 ? zip_source_buffer(archive, nullptr, 0, 0)
                                     : zip_source_file(archive, file.c_str(), 0, zip_int64_t(size));
    if (!source)
        return false;
    // If zip_file_add fails the archive has not taken the source, so it is freed here.
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    // Encrypted records do not compress.
    if (encryptedLog)
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0600u) << 16);
    return true;
}

bool fillArchive(zip_t* archive, const fs::path& logsRoot)
{
    const std::string top = std::string(archiveFolderName) + "/";
    if (!addDirectory(archive, top))
        return false;
    std::error_code error;
    // With no options, links to folders are not followed, and symlink_status below sees the link
    // itself, so links are skipped.
    fs::recursive_directory_iterator it(logsRoot, fs::directory_options::none, error);
    if (error)
        return false;
    // Any iteration, status or path error gives up the whole archive instead of exporting a
    // partial set.
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            return false;
        const auto status = it->symlink_status(error);
        if (error)
            return false;
        // Relative generic paths use forward slashes, so entry names match on every system.
        const std::string relative = fs::relative(it->path(), logsRoot, error).generic_string();
        if (error)
            return false;
        if (fs::is_directory(status)) {
            if (!addDirectory(archive, top + relative + "/"))
                return false;
        } else if (fs::is_regular_file(status)) {
            if (!addFile(archive, top + relative, it->path()))
                return false;
        }
        // Links and special files are not part of the log.
    }
    return true;
}

} // namespace

std::string archiveName(std::chrono::system_clock::time_point time)
{
    // The name carries the logger's file stamp of the given time.
    return "OrvoTokenManager-logs-" + EndpointFileLogger::fileStamp(time) + ".zip";
}

std::optional<fs::path> makeArchive(const fs::path& logsRoot)
{
    std::error_code error;
    // A missing or unset root yields nothing, which saveWithPanel shows as nothing to export.
    if (logsRoot.empty() || !fs::exists(logsRoot, error))
        return std::nullopt;
    const auto folder = makePrivateTempDir();
    if (!folder)
        return std::nullopt;
    const fs::path location = *folder / archiveName(std::chrono::system_clock::now());

    int zipError = 0;
    // ZIP_EXCL refuses an existing file at this path; the entries reach the disk only in
    // zip_close.
    zip_t* archive = zip_open(location.c_str(), ZIP_CREATE | ZIP_EXCL, &zipError);
    if (!archive) {
        removeQuietly(*folder);
        return std::nullopt;
    }
    if (!fillArchive(archive, logsRoot)) {
        Log::debug("📦", "log archive failed:", zip_strerror(archive));
        zip_discard(archive);
        removeQuietly(*folder);
        return std::nullopt;
    }
    // zip_close reads the added files now, each up to the length fixed in addFile.
    if (zip_close(archive) != 0) {
        Log::debug("📦", "log archive failed:", zip_strerror(archive));
        zip_discard(archive);
        removeQuietly(*folder);
        return std::nullopt;
    }
    ::chmod(location.c_str(), 0600);
    // Anything other than a regular file at the location counts as failure, and the folder is
    // removed.
    if (!fs::is_regular_file(location, error)) {
        removeQuietly(*folder);
        return std::nullopt;
    }
    return location;
}

std::optional<fs::path> makeArchive()
{
    return makeArchive(EndpointFileLogger::shared().logsRootDirectory());
}

bool saveCopy(const fs::path& archive, const fs::path& destination, std::string& error)
{
    // Copy next to the destination and rename over it: an existing file is replaced only by a
    // complete copy.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // A hidden sibling such as ".name.zip.AbC123" in the same folder keeps the rename inside one
    // file system.
    std::string pattern = (parent / ("." + destination.filename().string() + ".XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    const fs::path temporary(buffer.data());
    std::error_code code;
    fs::copy_file(archive, temporary, fs::copy_options::overwrite_existing, code);
    if (!code)
        fs::rename(temporary, destination, code);
    // On a failed copy or rename the temporary is removed and the system's message goes back
    // through error.
    if (code) {
        error = code.message();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

void saveWithPanel(FileSaveChooser& chooser, const fs::path& logsRoot, std::function<void(bool)> done)
{
    // The archive is made before the dialog opens. A failure shows the nothing-to-export notice
    // and calls done(false) without asking for a place.
    const auto archive = makeArchive(logsRoot);
    if (!archive) {
        chooser.showNotice(std::string(nothingToExportMessage), std::string(nothingToExportInformative));
        if (done)
            done(false);
        return;
    }
    FileSaveChooser::Request request { archive->filename().string(), std::string(saveTitle), std::string(saveMessage) };
    chooser.chooseSaveLocation(
        request, [&chooser, archive = *archive, done = std::move(done)](std::optional<fs::path> destination) {
            bool saved = false;
            // A cancel or an empty path saves nothing, but the archive is still removed and done
            // gets false.
            if (destination && !destination->empty()) {
                std::string error;
                saved = saveCopy(archive, *destination, error);
                // The user must not believe the logs were saved when they were not.
                if (!saved)
                    chooser.showNotice(std::string(saveFailedMessage), error);
                else
                    chooser.reportSaved(*destination); // where the file went
            }
            // The archive lived in its own private folder, needed only until now.
            removeQuietly(archive.parent_path());
            if (done)
                done(saved);
        });
}

void saveWithPanel(FileSaveChooser& chooser)
{
    saveWithPanel(chooser, EndpointFileLogger::shared().logsRootDirectory());
}

// Sharing goes through the same save dialog.
void shareWithPicker(FileSaveChooser& chooser)
{
    saveWithPanel(chooser);
}

void revealInFileManager(FileSaveChooser& chooser)
{
    chooser.revealFolder(EndpointFileLogger::shared().logsRootDirectory());
}

} // namespace orvo::LogExporter
