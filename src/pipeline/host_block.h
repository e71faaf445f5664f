// What an export takes of the host at its entry, before it takes the export
// lock: its own copy of the host's block, and the tuning file when the block
// names no container. The export uses only these from then on, so a host
// callback may rewrite or free its block, and a file read that waits on the
// file system holds no lock.
#pragma once

#include "platform/platform_services.h"
#include "strell_quenx.h"

namespace strell {

struct HostBlock {
    bool given = false;             // the host passed a block (the copy is all zeros otherwise)
    StrellInputParams params{};     // the copy
    platform::FileRead tuningFile;  // read when asked for and params.tuningData is null
};

// When the entry's pipeline reads tuning: the one-call entries' bypass copy
// runs none.
enum class ReadsTuning { Never, UnlessBypassed, Always };

// Copies *block (when not null) and, when the copy's pipeline reads tuning,
// reads the tuning file for a block that names no tuning container.
HostBlock takeHostBlock(const StrellInputParams* block, ReadsTuning readsTuning) noexcept;

}  // namespace strell
