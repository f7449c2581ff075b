// The world-readable runtime attestation and the trusted public-directory chain it rests on.
#pragma once

#include <string>

#include "sys/error.hpp"

namespace harbex::host {

// Checks `directory` and every ancestor below "/": each must be a real directory owned by root,
// not writable by group or others, and readable and searchable by others. With
// `tolerate_missing`, components that do not exist yet are skipped. Reads only.
sys::Status validateRootOwnedPublicDirectory(const std::string& directory, bool tolerate_missing);

}  // namespace harbex::host
