// libFuzzer target: the LSDB view replay over view records given by the input.
#include <cstddef>
#include <cstdint>

#include "harness_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return rerido::fuzz::run_view_replay(data, size);
}
