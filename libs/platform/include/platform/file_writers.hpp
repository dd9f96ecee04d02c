// Whether a file is still held open for writing by some process: a writer that pauses between two writes
// leaves a file that looks finished to a size check alone.
#pragma once

namespace platform {

enum class Writers {
    None,     // nobody holds it open for writing
    Some,     // a process (this one included) holds it open for writing
    Unknown,  // cannot be told here (a network file system, or no right to look)
};

// `fd` is the file opened read-only. Linux: a read lease, taken and given back at once, is refused while any
// open description of the file is writable (two fcntl calls). Where a lease cannot be had (another owner's file
// without CAP_LEASE), the writable descriptors in /proc that this process may read are looked at instead.
Writers open_for_writing(int fd);

}  // namespace platform
