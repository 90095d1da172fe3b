#include "base/StepObserver.h"

namespace ov {
namespace {

StepObserver g_observer = nullptr;

}  // namespace

void SetStepObserver(StepObserver observer)
{
    g_observer = observer;
}

void PassStep(const char* step)
{
    if (g_observer != nullptr) {
        g_observer(step);
    }
}

}  // namespace ov
