// A read-only copy of each camera's detection mask, for event processing.
#pragma once

#include "simd/SimdView.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// Thread-safe: every operation takes the store's mutex, and only for the map
// operation (a copy is made before the lock). A snapshot is never written
// after publication, so a reader uses the pointer it got without a lock
// while the store goes on changing.
class CameraMaskSnapshotStore {
public:
    using Image = Simd::View<Simd::MiAllocator>;
    using Snapshot = std::shared_ptr<const Image>;

    // Copies `rowLength` bytes of every mask row into a new snapshot and
    // makes it the camera's, replacing any earlier one. False, leaving the
    // store exactly as it was, when the copy is refused or anything fails.
    bool PublishValid(int32_t cameraId, const Image& mask, uint64_t rowLength) noexcept;
    // Forgets the camera's snapshot; an unknown camera is no error.
    void Erase(int32_t cameraId) noexcept;
    // The camera's snapshot, or null when it has none.
    Snapshot Get(int32_t cameraId) const noexcept;

    // A gray copy of the mask with an aligned stride (format Gray8 whatever
    // the mask says); null when a side is 0, the row length exceeds the
    // stride or memory runs out. Bytes of a row after `rowLength` are not set.
    static Snapshot CopySnapshot(const Image& mask, uint64_t rowLength);

private:
    mutable std::mutex mutex;
    std::map<int32_t, Snapshot> snapshots;
};
