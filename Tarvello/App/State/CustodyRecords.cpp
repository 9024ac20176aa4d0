/*
 * Finds the key URL by trying the alternatives in turn; the final line relies on the first two
 * being ruled out.
 */
#include "Tarvello/App/State/CustodyRecords.h"

namespace tarvello {

std::filesystem::path ManagedWorkResource::keyURL() const {
    if (const auto* url = audioListURL()) return *url;
    if (const auto* asset = multiMonoAsset()) return asset->interleavedURL;
    return preparedProject()->manifestURL();
}

}  // namespace tarvello
