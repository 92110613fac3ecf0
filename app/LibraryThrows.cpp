// The standard library's throw helpers (std::__throw_*), defined here for the
// installer exe so that the library's own copies are never linked.
//
// Why: the library's helpers construct std::logic_error and kin, whose message
// is a copy-on-write string; that pulls a second, complete string
// implementation (and std::random_device, and through it the whole std::string
// instantiation) into the exe, ~75 KB of a stripped i686 release. On i686 the
// linker keeps every function that has unwind information, so
// --gc-sections cannot drop any of it.
//
// What changes: the errors that carry a text (length, logic, range, argument
// errors: programming faults, never expected at run time) arrive as a
// std::exception with the library's exact what() text instead of the
// std::logic_error / std::runtime_error subclasses; nothing in the installer
// catches those types (only std::exception and ...). The text-less errors keep
// their exact types. Every helper of the library's set is defined, so that no
// later use of one can pull the library's object in beside these (which would
// fail the link on duplicate definitions rather than silently).
#include <cstdarg>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

namespace {

class LibraryError : public std::exception {
public:
    explicit LibraryError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void Throw(const char* message) { throw LibraryError(message ? message : ""); }

// The library's range messages use %s, %zu and %% only; anything else is
// copied as it stands.
std::string Format(const char* format, va_list args) {
    std::string text;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            text += *p;
        } else if (p[1] == '%') {
            text += '%';
            ++p;
        } else if (p[1] == 's') {
            const char* s = va_arg(args, const char*);
            text += s ? s : "(null)";
            ++p;
        } else if (p[1] == 'z' && p[2] == 'u') {
            text += std::to_string(va_arg(args, std::size_t));
            p += 2;
        } else {
            text += *p;
        }
    }
    return text;
}

}  // namespace

namespace std {

void __throw_bad_exception() { throw bad_exception(); }
void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_bad_cast() { throw bad_cast(); }
void __throw_bad_typeid() { throw bad_typeid(); }

void __throw_logic_error(const char* message) { Throw(message); }
void __throw_domain_error(const char* message) { Throw(message); }
void __throw_invalid_argument(const char* message) { Throw(message); }
void __throw_length_error(const char* message) { Throw(message); }
void __throw_out_of_range(const char* message) { Throw(message); }
void __throw_runtime_error(const char* message) { Throw(message); }
void __throw_range_error(const char* message) { Throw(message); }
void __throw_overflow_error(const char* message) { Throw(message); }
void __throw_underflow_error(const char* message) { Throw(message); }

void __throw_out_of_range_fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    throw LibraryError(std::move(text));
}

}  // namespace std
