#include "Tarvello/App/Intake/DroppedMediaEntry.h"

#include <cerrno>
#include <memory>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Text/LocalizedStandard.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Jobs/CloudPreparation/CloudFilePreparer.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello::DroppedMedia {
namespace fs = std::filesystem;

namespace {

std::string lastComponent(const fs::path& url) {
    const std::string& text = url.native();
    std::size_t end = text.size();
    while (end > 1 && text[end - 1] == '/') --end;
    const std::size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return text.substr(begin, end - begin);
}

bool isListedExtension(const std::string& extension) {
    return videoExtensions().contains(extension) || audioExtensions().contains(extension) ||
           projectExtensions().contains(extension);
}

bool existsAt(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A missing "Take 3.wav" that a sync client keeps as ".Take 3.wav.icloud" beside it.
bool placeholderExists(const fs::path& url) {
    const std::string name = lastComponent(url);
    if (name.empty()) return false;
    return existsAt(url.parent_path() / ("." + name + ".icloud"));
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

const std::set<std::string>& videoExtensions() {
    static const std::set<std::string> extensions{"mov", "mp4", "m4v", "mxf"};
    return extensions;
}

const std::set<std::string>& audioExtensions() { return FileProfile::audioFileExtensions(); }

const std::set<std::string>& projectExtensions() {
    static const std::set<std::string> extensions{"aaf", "omf", "omfi"};
    return extensions;
}

std::string lowercasedExtension(const fs::path& url) {
    const std::string name = lastComponent(url);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return unicode::lowercased(std::string_view(name).substr(dot + 1));
}

std::optional<MediaKind> mediaKindForExtensionOf(const fs::path& url) {
    const std::string extension = lowercasedExtension(url);
    if (videoExtensions().contains(extension)) return MediaKind::video;
    if (audioExtensions().contains(extension)) return MediaKind::audio;
    return std::nullopt;
}

namespace {

fs::path standardized(const fs::path& url) {
    fs::path path = url;
    if (path.is_relative()) {
        std::error_code error;
        fs::path absolute = fs::absolute(path, error);
        if (!error) path = std::move(absolute);
    }
    path = path.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

fs::path resolvedStandardPath(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return path;
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

// Files of one folder share their folder's resolution; only a link in the last
// component needs a resolution of its own.
class Resolver {
public:
    struct Result {
        fs::path resolved;
        bool existsAsGiven = false;  // known to exist at the path as given, without a further look
    };

    Result resolve(const fs::path& url) {
        const fs::path path = standardized(url);
        const fs::path parent = path.parent_path();
        if (!path.has_filename() || parent == path) return {resolvedStandardPath(path), false};
        auto found = folders_.find(parent.native());
        if (found == folders_.end()) found = folders_.emplace(parent.native(), resolvedStandardPath(parent)).first;
        fs::path joined = found->second / path.filename();
        struct stat info {};
        if (::lstat(joined.c_str(), &info) != 0) return {std::move(joined), false};
        if (S_ISLNK(info.st_mode)) return {resolvedStandardPath(joined), false};
        // A path already in standard form names what its resolution names.
        return {std::move(joined), url.native() == path.native()};
    }

private:
    std::unordered_map<std::string, fs::path> folders_;
};

}  // namespace

fs::path resolvedURL(const fs::path& url) { return resolvedStandardPath(standardized(url)); }

bool isDirectoryURL(const fs::path& url) {
    struct stat info {};
    return ::stat(resolvedURL(url).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isProjectOnlyDrop(const std::vector<fs::path>& urls) {
    if (urls.empty()) return false;
    for (const fs::path& url : urls) {
        if (isDirectoryURL(url)) return false;
        if (!projectExtensions().contains(lowercasedExtension(url))) return false;
    }
    return true;
}

std::vector<fs::path> detail::enumerateDroppedFolder(const fs::path& folder,
                                                     const std::function<void(const fs::path&)>& afterReadingNames) {
    const fs::path start = resolvedURL(folder);
    std::vector<std::string> found;
    std::vector<std::pair<std::string, bool>> stack{{start.native(), false}};
    std::vector<std::string> names;
    while (!stack.empty()) {
        auto [directoryPath, nested] = std::move(stack.back());
        stack.pop_back();
        // Folders below the dropped one were seen as folders, not links: never follow one swapped in since.
        const int fd = ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nested ? O_NOFOLLOW : 0));
        if (fd < 0) continue;
        std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(fd));
        if (!directory) {
            ::close(fd);
            continue;
        }
        names.clear();
        while (const dirent* child = ::readdir(directory.get())) {
            // Hidden entries, "." and ".." included, and macOS archive residue.
            if (child->d_name[0] == '.' || std::string_view(child->d_name) == "__MACOSX") continue;
            names.emplace_back(child->d_name);
        }
        if (afterReadingNames) afterReadingNames(directoryPath);
        const std::string prefix = directoryPath.ends_with('/') ? directoryPath : directoryPath + "/";
        for (const std::string& name : names) {
            struct stat info {};
            const bool known = ::fstatat(::dirfd(directory.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            // Gone since the folder was read: the folder no longer holds it.
            if (!known && errno == ENOENT) continue;
            // Without following links a link is never a folder, so links to folders stay out.
            if (known && S_ISDIR(info.st_mode)) {
                stack.emplace_back(prefix + name, true);
                continue;
            }
            if (known && !S_ISREG(info.st_mode)) continue;
            if (isListedExtension(lowercasedExtension(name))) found.push_back(prefix + name);
        }
    }
    std::vector<fs::path> result;
    result.reserve(found.size());
    for (std::size_t index : unicode::localizedStandardOrder(found)) result.emplace_back(std::move(found[index]));
    return result;
}

std::vector<fs::path> enumerateDroppedFolder(const fs::path& folder) {
    return detail::enumerateDroppedFolder(folder, {});
}

std::vector<DroppedMediaEntry> makeDroppedMediaEntries(const std::vector<DroppedURL>& urls) {
    std::vector<DroppedMediaEntry> entries;
    entries.reserve(urls.size());
    Resolver resolver;
    for (const DroppedURL& dropped : urls) {
        DroppedMediaEntry entry;
        entry.url = dropped.url;
        Resolver::Result resolution = resolver.resolve(dropped.url);
        entry.resolvedURL = std::move(resolution.resolved);
        entry.insideFolder = dropped.insideFolder;
        entry.kind = mediaKindForExtensionOf(dropped.url);
        entry.exists = resolution.existsAsGiven || existsAt(dropped.url);
        if (entry.kind) {
            entry.needsCloudMaterialization =
                entry.exists ? !CloudDateiStatus::read(dropped.url).istBereit() : placeholderExists(dropped.url);
        }
        entry.isAAF = projectExtensions().contains(lowercasedExtension(dropped.url));
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tarvello::DroppedMedia
