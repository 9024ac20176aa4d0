#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace tarvello {

// A failed transfer: an HTTP status other than 200, a refused address, a
// network error, a body over its limit, a time-out.
class HTTPDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HTTPDownloadOptions {
    // Largest body accepted; 0: no limit.
    std::int64_t maximumBytes = 0;
    std::int64_t connectTimeoutSeconds = 60;
    // A transfer that moves no byte for this long is abandoned.
    std::int64_t idleTimeoutSeconds = 60;
    int maximumRedirects = 5;
    // Only these addresses are fetched: https anywhere, http only to literal
    // loopback addresses, unless this says otherwise.
    std::function<bool(const std::string& url)> allowURL;
};

// Whether `url` is https, or http to a literal loopback address (127.0.0.0/8, [::1]).
bool isDownloadableURL(const std::string& url);
bool isLoopbackHTTPURL(const std::string& url);

// GETs `url` into the open descriptor, following redirects by hand under the
// same rule. `received(bytesSoFar, bytesExpected or -1)` runs on every chunk.
// Throws HTTPDownloadError, or CancellationError when `stop` is requested.
void httpDownload(const std::string& url, int fd, const HTTPDownloadOptions& options,
                  const std::function<void(std::int64_t, std::int64_t)>& received, std::stop_token stop);

}  // namespace tarvello
