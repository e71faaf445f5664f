#include "pipeline/host_block.h"

#include "pipeline/rld_record_parser.h"

namespace strell {

HostBlock takeHostBlock(const StrellInputParams* block, ReadsTuning readsTuning) noexcept {
    HostBlock taken;
    if (block == nullptr) return taken;
    taken.given = true;
    taken.params = *block;
    const bool reads = readsTuning == ReadsTuning::Always ||
                       (readsTuning == ReadsTuning::UnlessBypassed && !taken.params.bypass);
    if (reads && taken.params.tuningData == nullptr) {
        // Outside the export's guard, so nothing may escape: a file that
        // could not be held in memory was not read whole.
        try {
            taken.tuningFile = StrellRldRecordParser::readTuningFile();
        } catch (...) {
            taken.tuningFile = platform::FileRead{};
            taken.tuningFile.result = platform::FileRead::Result::Short;
        }
    }
    return taken;
}

}  // namespace strell
