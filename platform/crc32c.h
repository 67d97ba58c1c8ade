// CRC-32C (Castagnoli polynomial, reflected 0x82F63B78), the checksum of the
// stand-in's file container. crc32c() uses the SSE4.2 crc32 instruction when
// the processor has it and a table-driven computation otherwise; both give
// the same results. The running value is passed back in to continue a
// checksum over several pieces: crc32c(crc32c(0, a), b) == crc32c(0, a + b).
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef PSS_SIM_CXX_API
#define PSS_SIM_CXX_API __attribute__((visibility("default")))
#endif

namespace pss_sim {

PSS_SIM_CXX_API uint32_t crc32c(uint32_t crc, const void *data, size_t len);
// The table-driven computation alone, whatever the processor offers.
PSS_SIM_CXX_API uint32_t crc32c_portable(uint32_t crc, const void *data, size_t len);
// True when crc32c() uses the processor's crc32 instruction.
PSS_SIM_CXX_API bool crc32c_hardware();

}  // namespace pss_sim
