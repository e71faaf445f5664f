// The tuning container parser on a host blob: an analog gain, then the container.
#include "fuzz_input.h"
#include "pipeline/rld_record_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const float gain = take<float>(data, size);
    std::vector<uint8_t> blob = hostTuningBlob(data, size);
    StrellRldRecordParser parser;
    parser.parseTuvoFile(blob.data());
    parser.interpolateTuning(gain);
    // A second burst that brings no container reads the tuning file (absent here).
    parser.parseTuvoFile(nullptr);
    parser.interpolateTuning(gain);
    return 0;
}
