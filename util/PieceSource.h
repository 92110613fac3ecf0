// The bytes a payload puts in its file, in pieces, each made ready while the
// caller writes the one before: a compressed payload's is inflated one piece
// ahead on a thread of its own; a raw one's is a view of the mapped resource
// that the system is asked to read in ahead, so the disk waits for neither.
#pragma once
#include <cstddef>
#include <memory>
#include <span>

enum class PayloadEncoding;

class PieceSource {
public:
    // `bytes` must outlive the source; pieces are at most `pieceBytes`.
    PieceSource(std::span<const std::byte> bytes, PayloadEncoding encoding, std::size_t pieceBytes);
    // Stops the thread, also when the caller gives up before the end.
    ~PieceSource();
    PieceSource(const PieceSource&) = delete;
    PieceSource& operator=(const PieceSource&) = delete;

    // The next piece, valid until the next call; empty at the end, and for a
    // compressed payload also when it is refused (see Broken()). Throws
    // std::bad_alloc when zlib could not have its memory, on either thread.
    std::span<const std::byte> Next();

    // After Next() gave an empty piece: the bytes given are not the file's,
    // because the compressed stream is broken.
    bool Broken() const;

private:
    struct Ahead;
    std::unique_ptr<Ahead> ahead_;
};
