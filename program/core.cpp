// Data of the core module that every compiled program links: the circle
// constants, the random generator's state and the gensym counter.
#include <dorv/export.h>

#include <cstdint>

namespace core {

extern const float pi_f32 DORV_LINK_NAME("dorv.pi-f32") =
    3.14159265358979323846f;  // bits 0x40490FDB
extern const double pi_f64 DORV_LINK_NAME("dorv.pi-f64") = 3.141592653589793;
extern const float tau_f32 DORV_LINK_NAME("dorv.tau-f32") =
    6.28318530717958647692f;  // bits 0x40C90FDB
extern const double tau_f64 DORV_LINK_NAME("dorv.tau-f64") = 6.283185307179586;

extern uint64_t rand_state DORV_LINK_NAME("dorv.rand-state");
uint64_t rand_state = 0x5851F42D4C957F2Dull;
extern int64_t gensym_n DORV_LINK_NAME("dorv.gensym-n");
int64_t gensym_n = 0;

}  // namespace core
