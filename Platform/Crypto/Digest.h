#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

// Incremental SHA-256 or SHA-1 over OpenSSL's EVP interface.
class Digest {
public:
    enum class Algorithm { sha256, sha1 };
    explicit Digest(Algorithm algorithm = Algorithm::sha256);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view text);
    // The digest; the object cannot be updated afterwards.
    std::vector<unsigned char> finish();
    std::string finishHex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);
// The SHA-256 of a file's contents, nullopt when it cannot be read.
std::optional<std::string> sha256HexOfFile(const std::filesystem::path& path);
std::string toHex(std::span<const unsigned char> bytes);

}  // namespace tarvello
