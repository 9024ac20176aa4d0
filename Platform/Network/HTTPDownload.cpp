#include "Platform/Network/HTTPDownload.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {

namespace {

std::string lower(std::string text) {
    return ascii::lowercased(text);
}

// The host of an absolute http(s) address, brackets of IPv6 literals removed.
std::string hostOf(const std::string& url, std::size_t schemeLength) {
    std::string rest = url.substr(schemeLength);
    const std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) return {};  // no credentials in addresses
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

struct Transfer {
    int fd = -1;
    std::int64_t written = 0;
    std::int64_t limit = 0;
    bool overLimit = false;
    int writeError = 0;
    std::stop_token stop;
    const std::function<void(std::int64_t, std::int64_t)>* received = nullptr;
    CURL* curl = nullptr;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (t->limit > 0 && t->written + static_cast<std::int64_t>(bytes) > t->limit) {
        t->overLimit = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(t->fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            t->writeError = errno;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    t->written += static_cast<std::int64_t>(bytes);
    if (*t->received) {
        curl_off_t expected = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        (*t->received)(t->written, expected);
    }
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool isLoopbackHTTPURL(const std::string& url) {
    if (lower(url.substr(0, 7)) != "http://") return false;
    const std::string host = hostOf(url, 7);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool isDownloadableURL(const std::string& url) {
    if (lower(url.substr(0, 8)) == "https://") return !hostOf(url, 8).empty();
    return isLoopbackHTTPURL(url);
}

void httpDownload(const std::string& start, int fd, const HTTPDownloadOptions& options,
                  const std::function<void(std::int64_t, std::int64_t)>& received, std::stop_token stop) {
    globalInit();
    const auto allowed = [&](const std::string& url) {
        return options.allowURL ? options.allowURL(url) : isDownloadableURL(url);
    };
    std::string url = start;
    for (int hop = 0;; ++hop) {
        if (!allowed(url)) throw HTTPDownloadError("refused address: " + url);
        throwIfCancelled(stop);
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            throw HTTPDownloadError(std::string("cannot reset the download file: ") + std::strerror(errno));
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) throw HTTPDownloadError("cannot start a transfer");
        Transfer t;
        t.fd = fd;
        t.limit = options.maximumBytes;
        t.stop = stop;
        t.received = &received;
        t.curl = curl.get();
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeoutSeconds));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idleTimeoutSeconds));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Tarvello");
        if (options.maximumBytes > 0)
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maximumBytes));
        const CURLcode result = curl_easy_perform(c);
        if (stop.stop_requested()) throw CancellationError();
        if (t.overLimit || result == CURLE_FILESIZE_EXCEEDED)
            throw HTTPDownloadError("the body is longer than the expected " + std::to_string(options.maximumBytes) +
                                    " bytes");
        if (t.writeError) throw HTTPDownloadError(std::string("cannot write the download: ") + std::strerror(t.writeError));
        if (result != CURLE_OK) throw HTTPDownloadError(curl_easy_strerror(result));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            const char* next = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
            if (!next) throw HTTPDownloadError("HTTP " + std::to_string(status));
            if (hop >= options.maximumRedirects) throw HTTPDownloadError("too many redirects");
            url = next;
            continue;
        }
        if (status != 200) throw HTTPDownloadError("HTTP " + std::to_string(status));
        return;
    }
}

}  // namespace tarvello
