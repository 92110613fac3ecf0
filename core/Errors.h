// The system's exceptions. Each carries the exact CP932 text the user sees;
// platform error codes travel alongside for tests and debugging only.
#pragma once
#include <exception>
#include <string>

// Holds its text in a std::string of its own rather than deriving from
// std::runtime_error, whose copy-on-write message string would drag a second
// string implementation into the installer exe.
class EError : public std::exception {
public:
    explicit EError(const std::string& message, unsigned long code = 0) : message_(message), code_(code) {}
    const char* what() const noexcept override { return message_.c_str(); }
    unsigned long Code() const { return code_; }

private:
    std::string message_;
    unsigned long code_;
};

// A bounds-tested read outside the text.
class ERangeError : public EError {
public:
    ERangeError() : EError("範囲チェックエラー") {}
};

// A package resource that the module does not have.
class EResNotFound : public EError {
public:
    explicit EResNotFound(const std::string& name) : EError(name + " リソースが見つかりません") {}
};

// Picture data that is no Windows bitmap.
class EInvalidGraphic : public EError {
public:
    EInvalidGraphic() : EError("ビットマップイメージが不正です") {}
};

// A registry value that cannot be read or is of the wrong type.
class ERegistryException : public EError {
public:
    using EError::EError;
};

// A file that cannot be created or written.
class EFCreateError : public EError {
public:
    using EError::EError;
};

// A call of the system that failed, with the system's own text for the error
// code it left (FormatMessage, in the user's language), as the system's own
// wrappers report it. Windows only: defined beside the CP932 conversion.
class ESystemError : public EError {
public:
    explicit ESystemError(unsigned long code);
};
