#pragma once

// A hook on the steps of the station's changes to stored events (saves,
// their start-up sweep, deletions): a test installs an observer to stop the
// process between two steps, as a power cut or the out-of-memory killer
// would. The station installs none.

namespace ov {

// Called with a short name as each step that changes a file or the database
// completes.
using StepObserver = void (*)(const char* step);

// Set before any event is changed.
void SetStepObserver(StepObserver observer);

// Tells the observer, when there is one, that `step` completed.
void PassStep(const char* step);

}  // namespace ov
