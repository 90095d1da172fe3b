// A test double of the recalibration service: grants or refuses slots,
// accepts or refuses tasks, and counts every slot given back.
#pragma once

#include <optional>
#include <vector>

#include "recalibration/EventRecalibrationService.h"

namespace ov::test {

class RecalibrationDouble : public EventRecalibrationService {
public:
    struct State : ReservationState {
        void Release(int32_t camera_id, int32_t, uint64_t, uint64_t) noexcept override
        {
            returned.push_back(camera_id);
        }
        std::vector<int32_t> returned;  // camera of each slot given back, in order
    };

    std::optional<QueueReservation> TryReserve(int32_t camera_id) override
    {
        reserveCalls.push_back(camera_id);
        if (!grant)
            return std::nullopt;
        return QueueReservation(state, camera_id, 7, 11, 1, 1);
    }

    bool Submit(QueueReservation&& reservation, EventRecalibrationTask&& task) override
    {
        QueueReservation held = std::move(reservation);
        if (held.released || !accept)
            return false;  // `held` gives the slot back
        held.Consume();
        submitted.push_back(std::move(task));
        return true;
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    bool grant = true;
    bool accept = true;
    std::vector<int32_t> reserveCalls;
    std::vector<EventRecalibrationTask> submitted;
};

}  // namespace ov::test
