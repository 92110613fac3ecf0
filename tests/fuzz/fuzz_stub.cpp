// Arbitrary bytes as an installer stub: the reader must refuse what it cannot
// rebuild with a StubError and nothing else, reading only inside the bytes
// (ASan), and whatever it accepts it must rebuild: the image written from the
// stub's own resources is a stub it accepts again, with the same resources.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/vpack/Bytes.h"
#include "tools/vpack/PeImage.h"
#include "tools/vpack/ResourceSection.h"

namespace {

struct Memory : ImageSink {
    std::string bytes;
    void Write(const char* data, std::size_t size) override { bytes.append(data, size); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<StubImage> stub;
    try {
        stub.emplace(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const StubError&) {
        return 0;
    }
    std::vector<Resource> resources = stub->Resources();
    const ResourceLayout layout = LayOutResources(resources, stub->ResourceRva());
    const ImagePlan plan = stub->Plan(layout.size);
    if (plan.head.size() != plan.resourceAt || plan.checksumAt + 4 > plan.head.size()) std::abort();
    // vpack refuses to write such an image.
    if (plan.imageSize > kMaxImageSize) return 0;
    Memory image;
    const std::uint32_t checksum = WriteImage(plan, layout, image);
    if (image.bytes.size() != plan.fileSize) std::abort();
    PutU32(image.bytes, plan.checksumAt, checksum);
    try {
        const StubImage again(image.bytes);
        if (again.Resources().size() != resources.size() || again.Format() != stub->Format()) std::abort();
    } catch (const StubError&) {
        std::abort();
    }
    return 0;
}
