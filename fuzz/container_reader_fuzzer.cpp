// libFuzzer target: the stand-in's file reader (any file content).
#include <cstddef>
#include <cstdint>

#include "harness_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return rerido::fuzz::run_container_reader(data, size);
}
