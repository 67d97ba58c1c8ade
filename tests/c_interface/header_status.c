/* status.h compiles on its own as C99. */
#include <rerido2vore/status.h>

int c_header_status(void) {
    return PSS2_OK == 0u && SDB_ERR_REJECTED == 0x411a0011u && PSS2_ITER_END == 0x40480003u;
}
