// How the process's allocator keeps memory. A large list reply needs tens of
// megabytes at once (the rows, then the document). By default the C library
// hands such blocks back to the kernel after each request and faults them in
// again on the next, one page at a time, and spreads worker threads over up
// to eight arenas per core, each keeping its own peak. Set once at start-up,
// before any thread runs.
#pragma once

namespace lista::memory {

// One arena per core; blocks up to 32 MiB come from the arenas, and an
// arena hands memory back to the kernel only when more than 64 MiB lies free
// at its top, so freed memory stays for the next large request.
void configureAllocator();

}  // namespace lista::memory
