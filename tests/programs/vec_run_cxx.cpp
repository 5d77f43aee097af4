// The run form's driver, vec_run.c, compiled as C++: the headers' inline
// code is C++ here (noexcept, C++'s rules for the record copies).
#include "vec_run.c"
