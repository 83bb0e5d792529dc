// The allocator settings of the program's process.
#ifndef PLATFORM_FOUNDATION_PROCESS_ALLOCATOR_H_
#define PLATFORM_FOUNDATION_PROCESS_ALLOCATOR_H_

namespace platform {

// Memory given back is kept for the next use rather than returned to the system: the measurement
// worker's event programs make and drop megabytes an event, and each page the system hands out
// afresh costs tens of microseconds of the worker's processor time on a loaded machine, enough to
// blow an honest event's fuse at a few megabytes. What is kept stays bounded by the programs'
// memory budget and the rest of the process's peak. The allocator's trim threshold is 256 MiB,
// its mapping threshold 32 MiB. Called once, at the start of the process, before its threads.
void keepFreedMemoryForReuse();

// Hands the free memory of every arena of the allocator back to the system (each thread that
// allocates may have its own): for the end of a burst the next work does not reuse, such as a
// configuration's arrival, whose turns run on whichever threads the worker queue is given.
void handFreedMemoryBack();

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PROCESS_ALLOCATOR_H_
