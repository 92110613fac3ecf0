// What the writer takes for each file: its name and where its bytes come
// from. A payload kind tells the writer its file's size from its headers
// alone (FileSizeOf) and gives its bytes piece by piece (PieceSource).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Zbin.h"

// How a file's bytes are given: as they are, or as a ZBIN resource
// (core/Zbin.h) that is inflated piece by piece straight into the staged file.
enum class PayloadEncoding { Raw, Zbin };

// Where a payload's bytes also stand in a file: an open handle with read
// access whose bytes at `offset` are the payload's and cannot change during
// the call (see ImageFile). A stored payload is then read from it piece by
// piece instead of through its mapped view, whose page faults cost more than
// the reads under Wine. A read that fails falls back to the view.
struct SourceFile {
    void* handle = nullptr;  // none: the view only
    std::uint64_t offset = 0;
};

// One file of the set: its name relative to the game's directory ('\' or '/'
// between folders; it must pass the output-name rule) and its bytes (a view
// the caller keeps alive for the call).
struct FileToWrite {
    std::wstring name;
    std::span<const std::byte> bytes;
    PayloadEncoding encoding = PayloadEncoding::Raw;
    SourceFile source{};  // optional, for a stored payload
};

// Each payload goes out in pieces of at most this size (a compressed one
// inflated a piece at a time into one buffer), and is flushed after this
// many bytes, so that no flush has much to push even on a slow disk (at most
// about 33 MiB: under 2 s at 20 MB/s). The flushes run on a thread of their
// own beside the writes; the journal waits for them. Measured under Wine:
// from 256 KiB to one whole 64 MiB write the time hardly changes; a flush in
// the middle of a file costs about 30% of a 64 MiB write. `vpbench split`
// shows where a run's time goes (writer/WriteTiming.h).
inline constexpr std::size_t kWritePieceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kFlushEveryBytes = std::size_t{32} << 20;

static_assert(zbin::kPieceBytes == kWritePieceBytes, "a ZBIN piece is inflated into one of the writer's");

// The size of the file a payload makes; nullopt for a compressed payload
// whose header does not fit its resource.
std::optional<std::uint64_t> FileSizeOf(std::span<const std::byte> bytes, PayloadEncoding encoding);
