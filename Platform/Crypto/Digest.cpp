/*
 * Hashes text or a file through one OpenSSL context per Digest and renders the result as lowercase
 * hex. The helpers follow one sequence: construct, update, then finish once. An OpenSSL failure
 * throws, whereas a file that cannot be opened or read gives nullopt.
 */
#include "Platform/Crypto/Digest.h"

#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"

namespace tarvello {

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
    // If this throws, ~Digest does not run, but impl_ is already built and its destructor frees
    // the context; EVP_MD_CTX_free accepts null.
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) throw std::runtime_error("digest init");
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Digest::~Digest() = default;

void Digest::update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) throw std::runtime_error("digest update");
}

void Digest::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

std::vector<unsigned char> Digest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out, &length) != 1) throw std::runtime_error("digest final");
    return std::vector<unsigned char>(out, out + length);
}

std::string Digest::finishHex() {
    auto bytes = finish();
    return toHex(bytes);
}

std::string toHex(std::span<const unsigned char> bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0x4D becomes "4d".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Digest d(Digest::Algorithm::sha256);
    d.update(bytes);
    return d.finishHex();
}

std::string sha1Hex(std::string_view bytes) {
    Digest d(Digest::Algorithm::sha1);
    d.update(bytes);
    return d.finishHex();
}

std::optional<std::string> sha256HexOfFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd guard(fd);
    Digest d;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal came before any data was read, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            // A directory ends up here: opening it read-only succeeds, and the read then fails.
            return std::nullopt;
        }
        if (n == 0) break;
        d.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return d.finishHex();
}

}  // namespace tarvello
