// libFuzzer target: the restore driver over a snapshot directory described by the input.
#include <cstddef>
#include <cstdint>

#include "harness_restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return rerido::fuzz::run_restore(data, size);
}
