/* The stand-in's control-API header compiles on its own as C99, included
 * under its installed name. */
#include <rerido2vore/pss_sim.h>

int c_header_pss_sim(void) {
    struct pss_sim_settings settings;
    void (*reset_fn)(void) = 0;
    settings.pages = 0;
    return (int)(sizeof(reset_fn = pss_sim_reset) + settings.pages);
}
