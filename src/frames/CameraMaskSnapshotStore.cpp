// The camera mask snapshot store.
#include "frames/CameraMaskSnapshotStore.h"

#include <cstring>

CameraMaskSnapshotStore::Snapshot CameraMaskSnapshotStore::CopySnapshot(const Image& mask, uint64_t rowLength)
{
    const uint64_t width = mask.width, height = mask.height;
    // The stride the new image is expected to have. At an alignment of 64, a width of 100 gives
    // 128, so a rowLength of 128 passes and 129 is refused.
    const uint64_t stride = Simd::MiAllocator::Align(static_cast<size_t>(width), Simd::MiAllocator::Alignment());
    if (height == 0 || stride == 0 || width == 0 || mask.data == nullptr)
        return nullptr;
    if (rowLength > stride)
        return nullptr;
    auto copy = std::make_shared<Image>(static_cast<size_t>(width), static_cast<size_t>(height), Image::Gray8);
    // The row copy below steps by the computed stride, so an image laid out differently is
    // refused.
    if (copy->data == nullptr || static_cast<uint64_t>(copy->stride) != stride)
        return nullptr;
    // Source and copy each advance by their own stride, as the mask's rows may be spaced
    // differently.
    for (uint64_t y = 0; y < height; ++y)
        std::memcpy(copy->data + y * stride, mask.data + static_cast<ptrdiff_t>(y) * mask.stride,
                    static_cast<size_t>(rowLength));
    return copy;
}

bool CameraMaskSnapshotStore::PublishValid(int32_t cameraId, const Image& mask, uint64_t rowLength) noexcept
{
    try {
        Snapshot copy = CopySnapshot(mask, rowLength);
        if (!copy)
            return false;
        std::lock_guard lock(mutex);
        snapshots.insert_or_assign(cameraId, std::move(copy));
        return true;
    } catch (...) {
        return false;
    }
}

void CameraMaskSnapshotStore::Erase(int32_t cameraId) noexcept
{
    // Locking a mutex can throw, and an exception leaving a noexcept function would end the
    // program.
    try {
        std::lock_guard lock(mutex);
        snapshots.erase(cameraId);
    } catch (...) {
    }
}

CameraMaskSnapshotStore::Snapshot CameraMaskSnapshotStore::Get(int32_t cameraId) const noexcept
{
    try {
        std::lock_guard lock(mutex);
        const auto it = snapshots.find(cameraId);
        // The shared pointer is copied under the lock, so the image outlives a later Erase or
        // replacement.
        return it == snapshots.end() ? nullptr : it->second;
    } catch (...) {
        return nullptr;
    }
}
