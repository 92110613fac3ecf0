#include "ui/Ui.h"
#include "util/Errors.h"

namespace ui {

ResourceStream::ResourceStream(HMODULE module, const std::string& name, const char* type) {
    const HRSRC info = FindResourceA(module, name.c_str(), type);
    if (!info) throw EResNotFound(name);
    const HGLOBAL loaded = LoadResource(module, info);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = SizeofResource(module, info);
    if (!data && size != 0) throw EResNotFound(name);
    bytes_ = {static_cast<const std::byte*>(data), size};
}

}  // namespace ui
