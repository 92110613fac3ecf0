// Scoped owners for Win32 resources: one template that takes the closing API
// itself, one line per resource kind. Non-copyable, movable; put() frees the
// old value first; closing never changes the caller's last error.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdint>
#include <type_traits>
#include <utility>

// Runs f and gives the caller back the last error it had before.
template <typename F>
void KeepingLastError(F&& f) {
    const DWORD lastError = ::GetLastError();
    std::forward<F>(f)();
    ::SetLastError(lastError);
}

// Invalid is the value that owns nothing, as a number: 0 for most handles, -1
// for those that report failure as INVALID_HANDLE_VALUE.
template <typename T, typename CloseFn, CloseFn Close, std::intptr_t Invalid = 0>
class UniqueAny {
    static_assert(std::is_pointer_v<T>, "Win32 handles are pointers");

public:
    UniqueAny() = default;
    explicit UniqueAny(T value) : value_(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueAny() { reset(); }

    static T InvalidValue() { return reinterpret_cast<T>(Invalid); }
    T get() const { return value_; }
    explicit operator bool() const { return value_ != InvalidValue(); }
    T release() { return std::exchange(value_, InvalidValue()); }
    void reset(T value = InvalidValue()) {
        const T old = std::exchange(value_, value);
        if (old != InvalidValue()) KeepingLastError([old] { Close(old); });
    }
    // For out-parameters: frees what is held, then hands out the slot.
    T* put() {
        reset();
        return &value_;
    }

private:
    T value_ = InvalidValue();
};

// A minimal COM pointer: releases on reset; put() releases first; no implicit T*.
template <typename I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    ~ComPtr() { reset(); }

    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset(I* p = nullptr) {
        if (I* old = std::exchange(p_, p)) old->Release();
    }
    I** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    // QueryInterface into another pointer; reports the HRESULT.
    template <typename J>
    HRESULT QueryTo(const IID& iid, ComPtr<J>& out) const {
        return p_ ? p_->QueryInterface(iid, out.put_void()) : E_POINTER;
    }

private:
    I* p_ = nullptr;
};

// Frees an item list through the shell's task allocator; nullptr does nothing.
inline void FreeShellItemList(LPITEMIDLIST list) {
    ComPtr<IMalloc> allocator;
    if (list && SUCCEEDED(::SHGetMalloc(allocator.put()))) allocator->Free(list);
}

constexpr std::intptr_t kInvalidHandleValue = -1;

using unique_hkey = UniqueAny<HKEY, decltype(&::RegCloseKey), ::RegCloseKey>;
using unique_hfile = UniqueAny<HANDLE, decltype(&::CloseHandle), ::CloseHandle, kInvalidHandleValue>;
using unique_hfind = UniqueAny<HANDLE, decltype(&::FindClose), ::FindClose, kInvalidHandleValue>;
using unique_handle = UniqueAny<HANDLE, decltype(&::CloseHandle), ::CloseHandle>;
using unique_hmodule = UniqueAny<HMODULE, decltype(&::FreeLibrary), ::FreeLibrary>;
using unique_hfont = UniqueAny<HFONT, decltype(&::DeleteObject), ::DeleteObject>;
using unique_hbrush = UniqueAny<HBRUSH, decltype(&::DeleteObject), ::DeleteObject>;
using unique_hbitmap = UniqueAny<HBITMAP, decltype(&::DeleteObject), ::DeleteObject>;
using unique_hwnd = UniqueAny<HWND, decltype(&::DestroyWindow), ::DestroyWindow>;
using unique_memdc = UniqueAny<HDC, decltype(&::DeleteDC), ::DeleteDC>;
using unique_itemlist = UniqueAny<LPITEMIDLIST, decltype(&FreeShellItemList), FreeShellItemList>;
// A text the system allocated for the caller (FormatMessage's ALLOCATE_BUFFER).
using unique_localtext = UniqueAny<wchar_t*, decltype(&::LocalFree), ::LocalFree>;
// Any other block the system allocated with LocalAlloc (a security descriptor from its text).
using unique_localmemory = UniqueAny<void*, decltype(&::LocalFree), ::LocalFree>;
// A view of a file mapping (MapViewOfFile).
using unique_view = UniqueAny<const void*, decltype(&::UnmapViewOfFile), ::UnmapViewOfFile>;

// Runs a one-off clean-up when the scope ends, however it ends; release()
// calls it off. The clean-up must not throw.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }
    void release() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

template <typename F>
[[nodiscard]] ScopeExit<F> scope_exit(F f) {
    return ScopeExit<F>(std::move(f));
}

// GetDC's device context of a window (nullptr: the screen), given back to
// that window with ReleaseDC.
class WindowDc {
public:
    explicit WindowDc(HWND window) : window_(window), dc_(::GetDC(window)) {}
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    ~WindowDc() {
        if (dc_) KeepingLastError([this] { ::ReleaseDC(window_, dc_); });
    }
    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND window_;
    HDC dc_;
};

// BeginPaint … EndPaint for one WM_PAINT.
class PaintScope {
public:
    explicit PaintScope(HWND window) : window_(window), dc_(::BeginPaint(window, &paint_)) {}
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    ~PaintScope() {
        KeepingLastError([this] { ::EndPaint(window_, &paint_); });
    }
    HDC dc() const { return dc_; }
    // The part of the client area that needs painting.
    const RECT& area() const { return paint_.rcPaint; }

private:
    HWND window_;
    PAINTSTRUCT paint_{};
    HDC dc_;
};

// An object selected into a DC for one scope; the one it replaced goes back.
class SelectedObject {
public:
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), old_(::SelectObject(dc, object)) {}
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;
    ~SelectedObject() {
        if (old_ && old_ != HGDI_ERROR) KeepingLastError([this] { ::SelectObject(dc_, old_); });
    }

private:
    HDC dc_;
    HGDIOBJ old_;
};

// A single-threaded COM apartment for one scope. Uninitialises only when its
// own CoInitialize took effect, so a thread already in another apartment keeps
// its own.
class ComApartment {
public:
    ComApartment() : result_(::CoInitialize(nullptr)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }

private:
    HRESULT result_;
};
