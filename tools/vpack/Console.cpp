/*
 * Replaces the stream buffers of std::cout and std::cerr with ones that collect text in pending_
 * and hand it on through Write. Whether the handle is a console is decided once, on construction:
 * a console gets UTF-16, anything else the raw bytes. Text leaves when a limit is reached, on a
 * flush and on destruction.
 */
#include "tools/vpack/Console.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "tools/vpack/Utf16.h"

namespace {

// The length of the text's head that ends on a whole UTF-8 sequence: a
// character split between two writes is written whole with the second.
std::size_t WholeSequences(const std::string& text) {
    // "a" followed by E3 81 has end 3 and back 1; the lead E3 wants 3 bytes, only 2 are there, so
    // the result is 1 and the two bytes stay pending.
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 3 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == end) return end;
    const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    return back + 1 < length ? end - 1 - back : end;
}

}  // namespace

class Utf8Console::Buffer : public std::streambuf {
public:
    explicit Buffer(DWORD which) : handle_(GetStdHandle(which)) {
        DWORD mode = 0;
        // GetConsoleMode fails for files and pipes, which is what tells them from a console.
        console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
    }
    ~Buffer() override { Write(true); }

protected:
    // No put area is ever set, so single characters arrive here.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char one = traits_type::to_char_type(c);
            xsputn(&one, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        // A console shows each line as it is written, as a terminal does.
        if (pending_.size() >= 65536 || (console_ && pending_.find('\n') != std::string::npos)) Write(false);
        return n;
    }
    int sync() override { return Write(true) ? 0 : -1; }

private:
    bool Write(bool all) {
        const std::size_t whole = all ? pending_.size() : WholeSequences(pending_);
        bool ok = true;
        if (console_) {
            const std::wstring wide = WideFromUtf8(std::string_view(pending_).substr(0, whole));
            std::size_t done = 0;
            while (ok && done < wide.size()) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
                // Zero units written counts as failure, or the loop would never end.
                ok = WriteConsoleW(handle_, wide.data() + done, chunk, &written, nullptr) && written > 0;
                done += written;
            }
        } else {
            std::size_t done = 0;
            while (ok && done < whole) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(whole - done, 1 << 20));
                ok = WriteFile(handle_, pending_.data() + done, chunk, &written, nullptr) && written > 0;
                done += written;
            }
        }
        // Dropped even after a failed write, so pending_ cannot grow without bound.
        pending_.erase(0, whole);
        return ok;
    }

    HANDLE handle_;
    bool console_ = false;
    std::string pending_;
};

Utf8Console::Utf8Console()
    : out_(std::make_unique<Buffer>(STD_OUTPUT_HANDLE)),
      err_(std::make_unique<Buffer>(STD_ERROR_HANDLE)),
      oldOut_(std::cout.rdbuf(out_.get())),
      oldErr_(std::cerr.rdbuf(err_.get())) {}

// The old buffers go back before out_ and err_ are freed, so the global streams never point at
// destroyed ones.
Utf8Console::~Utf8Console() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(oldOut_);
    std::cerr.rdbuf(oldErr_);
}
