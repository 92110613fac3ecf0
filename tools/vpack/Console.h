// vpack's standard output and error on Windows: its texts are UTF-8; a console
// gets them through the wide console functions, so Japanese shows whatever
// the console's code page; a file or pipe gets the UTF-8 bytes unchanged (no
// CR before LF), the same bytes the Linux vpack writes.
#pragma once
#include <iostream>
#include <memory>

class Utf8Console {
public:
    // Redirects std::cout and std::cerr until destroyed; flushes both then.
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    class Buffer;
    std::unique_ptr<Buffer> out_, err_;
    std::streambuf* oldOut_;
    std::streambuf* oldErr_;
};
