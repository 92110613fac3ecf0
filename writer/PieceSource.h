// The bytes a payload puts in its file, in pieces, on the writing thread: a
// compressed payload's inflated into one piece's buffer; a raw one's read
// into that buffer from its source file where it has one, else as views of
// the mapped resource, the next of which the system is asked to read in while
// this one is written. A thread making pieces ahead, handing each over, was
// measured slower under Wine for both kinds: each hand-over cost about as
// much as the work it overlapped.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

enum class PayloadEncoding;
struct SourceFile;

class PieceSource {
public:
    // `bytes` must outlive the source; pieces are at most `pieceBytes`.
    // `file`, where it has a handle, holds a raw payload's bytes too.
    // `buffer` takes the pieces that are not views (grown to a piece where
    // it is smaller): the caller's, kept from payload to payload, since
    // memory new to the process costs a page fault a page.
    PieceSource(std::span<const std::byte> bytes, PayloadEncoding encoding, const SourceFile& file,
                std::size_t pieceBytes, std::vector<std::byte>& buffer);
    ~PieceSource();
    PieceSource(const PieceSource&) = delete;
    PieceSource& operator=(const PieceSource&) = delete;

    // The next piece, valid until the next call; empty at the end, and for a
    // compressed payload also when it is refused (see Broken()). Throws
    // std::bad_alloc when zlib could not have its memory.
    std::span<const std::byte> Next();

    // After Next() gave an empty piece: the bytes given are not the file's,
    // because the compressed stream is broken.
    bool Broken() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
