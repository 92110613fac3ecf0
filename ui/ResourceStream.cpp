/*
 * Exposes a module's resource as the stream's bytes, throwing EResNotFound when it cannot be found
 * or loaded.
 */
#include "ui/Ui.h"
#include "core/Errors.h"
#include "win/WideText.h"

namespace ui {

ResourceStream::ResourceStream(HMODULE module, const std::string& name, const char* type) {
    const HRSRC info = FindResourceW(module, WideFromCp932(name).c_str(), WideFromCp932(type).c_str());
    if (!info) throw EResNotFound(name);
    const HGLOBAL loaded = LoadResource(module, info);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = SizeofResource(module, info);
    // Without a pointer, a size of 0 still makes an empty stream; only a resource with content
    // fails.
    if (!data && size != 0) throw EResNotFound(name);
    bytes_ = {static_cast<const std::byte*>(data), size};
}

}  // namespace ui
