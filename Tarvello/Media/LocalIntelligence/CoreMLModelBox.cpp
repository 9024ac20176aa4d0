/*
 * Finds a model folder, checks it against its manifest and hands out the loaded model. The
 * constructor reads the manifest; loadModel then locates the folder, compares its digest and loads
 * it, all under one mutex. The outcome is remembered as a cached model, a final refusal or a count
 * of failed attempts, and later calls look at these first.
 */
#include "Tarvello/Media/LocalIntelligence/CoreMLModelBox.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {

namespace {

const Logger& modelLog() {
    static const Logger log("app");
    return log;
}

bool isHiddenName(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

}  // namespace

// The manifest is loaded from the two members, not from the moved-from parameters. Members
// initialise in declaration order, so both must stay declared before cachedManifest_.
CoreMLModelBox::CoreMLModelBox(std::string manifestResource, std::filesystem::path resources)
    : manifestResource_(std::move(manifestResource)),
      resources_(std::move(resources)),
      cachedManifest_(LocalIntelligenceModelManifest::load(manifestResource_, resources_)) {}

CoreMLModelBox::CoreMLModelBox(std::string manifestResource)
    : CoreMLModelBox(std::move(manifestResource), Bundle::resourceDirectory()) {}

std::optional<std::filesystem::path> CoreMLModelBox::modelURL(std::string_view resourceName) const {
    return LocalIntelligenceResources::find(resources_, resourceName, "mlmodelc");
}

bool CoreMLModelBox::modelFolderHash(const std::filesystem::path& folder, std::string_view expected) {
    const std::string wanted = ascii::lowercased(expected);
    // A digest of any other length, an empty one included, is refused before the folder is read.
    if (wanted.size() != 64) return false;

    std::vector<std::pair<std::string, std::filesystem::path>> files;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    if (error) return false;
    for (; it != end; it.increment(error)) {
        if (error) return false;
        // A hidden folder is not entered either, so the files below it do not count, whatever
        // their names.
        if (isHiddenName(it->path())) {
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        std::error_code statusError;
        // is_regular_file follows links, so a link to a file needs the second test to be left out.
        if (!it->is_regular_file(statusError) || it->is_symlink(statusError)) continue;
        // Relative paths with forward slashes keep the digest independent of where the bundle is
        // installed.
        files.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
    }
    // Byte order of UTF-8 is code point order.
    std::sort(files.begin(), files.end());

    Digest digest;
    std::vector<char> buffer(1 << 16);
    for (const auto& [relative, path] : files) {
        digest.update(relative);
        // Without the zero bytes a file "ab" holding "c" and a file "a" holding "bc" would feed
        // the digest the same bytes.
        digest.update(std::string_view("\0", 1));
        std::ifstream stream(path, std::ios::binary);
        if (!stream) return false;
        // The last read usually falls short and sets the fail bit, yet gcount still gives its
        // bytes. Only bad() afterwards tells a real read error from the end of the file.
        while (stream) {
            stream.read(buffer.data(), std::streamsize(buffer.size()));
            if (stream.gcount() > 0) digest.update(std::string_view(buffer.data(), std::size_t(stream.gcount())));
        }
        if (stream.bad()) return false;
        digest.update(std::string_view("\0", 1));
    }
    return digest.finishHex() == wanted;
}

std::shared_ptr<const InferenceModel> CoreMLModelBox::loadModel() {
    // Held through hashing and loading, so callers arriving meanwhile wait and then find the
    // result instead of loading a second time.
    std::lock_guard lock(lock_);
    if (cached_) return cached_;
    if (permanentlyUnavailable_) return nullptr;
    if (!cachedManifest_) {
        permanentlyUnavailable_ = true;
        modelLog().error("Local-Intelligence-Manifest fehlt oder ist nicht dekodierbar: " + manifestResource_);
        return nullptr;
    }
    const auto folder = modelURL(cachedManifest_->resourceName);
    if (!folder) {
        permanentlyUnavailable_ = true;
        modelLog().error("Local-Intelligence-Modell fehlt im Bundle: " + cachedManifest_->resourceName + ".mlmodelc");
        return nullptr;
    }
    // Not remembered on success: a retry after a failed load hashes the whole folder again.
    if (!modelFolderHash(*folder, cachedManifest_->sha256)) {
        permanentlyUnavailable_ = true;
        modelLog().error("Local-Intelligence-Modellhash ungueltig: " + cachedManifest_->id);
        return nullptr;
    }
    try {
        cached_ = InferenceModel::load(*folder);
        return cached_;
    } catch (const std::exception& error) {
        ++transientLoadFailures_;
        // The first two failures return null and leave the next call free to try; the third closes
        // the box for good.
        if (transientLoadFailures_ > 2) permanentlyUnavailable_ = true;
        modelLog().error("Local-Intelligence-Modell laedt nicht (Versuch " + std::to_string(transientLoadFailures_) +
                         "/3): " + error.what());
        return nullptr;
    }
}

}  // namespace tarvello
