// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104), portable: the installer
// signs its journal with them, so that a journal is believed only when a run
// holding the machine's journal key wrote it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void Add(std::span<const std::byte> bytes);
    // The digest of everything added; the object is spent afterwards.
    Sha256Digest Finish();

private:
    void Block(const std::uint8_t* block);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingLength_ = 0;
    std::uint64_t totalLength_ = 0;
};

Sha256Digest Sha256Of(std::span<const std::byte> bytes);

// HMAC-SHA-256 of `message` under `key` (any length; a longer one than a
// block is hashed first, as the RFC says).
Sha256Digest HmacSha256(std::span<const std::byte> key, std::span<const std::byte> message);
