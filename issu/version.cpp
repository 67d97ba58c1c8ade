// The library's version, so that a program can tell which build it loaded
// (the header's macro says which one it was compiled against).
#include <rerido2vore/rerido2vore.h>

extern "C" {

RERIDO_API const char *rerido2vore_version(void) {
    return RERIDO2VORE_VERSION;
}

}  // extern "C"
