// Scoped owners for Win32 resources: one template, one line per resource kind.
// Non-copyable, movable; put() frees the old value first; closing never
// changes the caller's last error.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <utility>

template <typename T, typename Traits>
class UniqueAny {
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

    T get() const { return value_; }
    explicit operator bool() const { return value_ != Traits::Invalid(); }
    T release() { return std::exchange(value_, Traits::Invalid()); }
    void reset(T value = Traits::Invalid()) {
        const T old = std::exchange(value_, value);
        if (old != Traits::Invalid()) {
            const DWORD lastError = GetLastError();
            Traits::Close(old);
            SetLastError(lastError);
        }
    }
    // For out-parameters: frees what is held, then hands out the slot.
    T* put() {
        reset();
        return &value_;
    }

private:
    T value_ = Traits::Invalid();
};

template <typename T, auto CloseFn>
struct NullIsInvalid {
    static T Invalid() { return T{}; }
    static void Close(T value) { CloseFn(value); }
};

struct FileHandleTraits {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { ::CloseHandle(h); }
};

struct FindHandleTraits {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { ::FindClose(h); }
};

inline void CloseRegKey(HKEY key) { ::RegCloseKey(key); }
inline void DeleteGdiObject(HGDIOBJ object) { ::DeleteObject(object); }
// Not "FreeModule": <windows.h> defines that name as a macro.
inline void FreeLibraryModule(HMODULE module) { ::FreeLibrary(module); }
inline void CloseKernelHandle(HANDLE h) { ::CloseHandle(h); }
inline void FreeTaskMemory(void* p) { ::CoTaskMemFree(p); }
inline void DestroyWindowHandle(HWND w) { ::DestroyWindow(w); }
inline void ReleaseDesktopDc(HDC dc) { ::ReleaseDC(nullptr, dc); }
inline void DeleteMemoryDc(HDC dc) { ::DeleteDC(dc); }

using unique_hkey = UniqueAny<HKEY, NullIsInvalid<HKEY, CloseRegKey>>;
using unique_hfile = UniqueAny<HANDLE, FileHandleTraits>;
using unique_hfind = UniqueAny<HANDLE, FindHandleTraits>;
using unique_handle = UniqueAny<HANDLE, NullIsInvalid<HANDLE, CloseKernelHandle>>;
using unique_hmodule = UniqueAny<HMODULE, NullIsInvalid<HMODULE, FreeLibraryModule>>;
using unique_hgdiobj = UniqueAny<HGDIOBJ, NullIsInvalid<HGDIOBJ, DeleteGdiObject>>;
using unique_hfont = UniqueAny<HFONT, NullIsInvalid<HFONT, DeleteGdiObject>>;
using unique_hbrush = UniqueAny<HBRUSH, NullIsInvalid<HBRUSH, DeleteGdiObject>>;
using unique_hbitmap = UniqueAny<HBITMAP, NullIsInvalid<HBITMAP, DeleteGdiObject>>;
using unique_hwnd = UniqueAny<HWND, NullIsInvalid<HWND, DestroyWindowHandle>>;
using unique_memdc = UniqueAny<HDC, NullIsInvalid<HDC, DeleteMemoryDc>>;
using unique_cotaskmem = UniqueAny<void*, NullIsInvalid<void*, FreeTaskMemory>>;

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

// A shell item list, freed through the shell's task allocator (SHGetMalloc).
class ItemList {
public:
    ItemList() = default;
    explicit ItemList(LPITEMIDLIST pidl) : pidl_(pidl) {}
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ItemList(ItemList&& other) noexcept : pidl_(std::exchange(other.pidl_, nullptr)) {}
    ItemList& operator=(ItemList&& other) noexcept {
        if (this != &other) reset(std::exchange(other.pidl_, nullptr));
        return *this;
    }
    ~ItemList() { reset(); }

    LPITEMIDLIST get() const { return pidl_; }
    explicit operator bool() const { return pidl_ != nullptr; }
    LPITEMIDLIST release() { return std::exchange(pidl_, nullptr); }
    void reset(LPITEMIDLIST pidl = nullptr);
    LPITEMIDLIST* put() {
        reset();
        return &pidl_;
    }

private:
    LPITEMIDLIST pidl_ = nullptr;
};

// Frees an item list through the shell's task allocator; nullptr does nothing.
inline void FreeShellItemList(LPITEMIDLIST pidl) {
    if (!pidl) return;
    ComPtr<IMalloc> malloc;
    if (SUCCEEDED(::SHGetMalloc(malloc.put()))) malloc->Free(pidl);
}

inline void ItemList::reset(LPITEMIDLIST pidl) {
    if (LPITEMIDLIST old = std::exchange(pidl_, pidl)) FreeShellItemList(old);
}
