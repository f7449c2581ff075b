// Resident memory of a long-lived, mostly idle process.
#pragma once

#include <cstddef>

namespace harbex::sys {

// Gives back the process's resident pages of program code (the private read-and-execute
// mappings of the executable and its libraries). Those pages are never written, so dropping
// them loses nothing: the kernel could reclaim them at any time, and the next use maps them
// again from the page cache. A process that will sit blocked for hours after a busy start-up
// calls this so its resident size reflects what it uses. Returns the bytes of the mappings
// given back; failures are ignored.
size_t DropResidentCode();

}  // namespace harbex::sys
