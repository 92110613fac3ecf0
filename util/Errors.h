// The system's exceptions. Each carries the exact CP932 text the user sees;
// platform error codes travel alongside for tests and debugging only.
#pragma once
#include <stdexcept>
#include <string>

class EError : public std::runtime_error {
public:
    explicit EError(const std::string& message, unsigned long code = 0)
        : std::runtime_error(message), code_(code) {}
    unsigned long Code() const { return code_; }

private:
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
