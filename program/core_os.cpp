// Data of the core module for the OS services: the file reason codes, the
// codes naming a failed file operation, and the nanosecond units.
#include <cstdint>

namespace core {

extern const int32_t file_missing asm("\"dorv.file-missing\"") = 1;
extern const int32_t file_denied asm("\"dorv.file-denied\"") = 2;
extern const int32_t file_io asm("\"dorv.file-io\"") = 3;
extern const int32_t file_unsupported asm("\"dorv.file-unsupported\"") = 4;

extern const int32_t file_op_read asm("\"dorv.file-op-read\"") = 0;
extern const int32_t file_op_write asm("\"dorv.file-op-write\"") = 1;
extern const int32_t file_op_delete asm("\"dorv.file-op-delete\"") = 2;
extern const int32_t file_op_rename asm("\"dorv.file-op-rename\"") = 3;
extern const int32_t file_op_mkdir asm("\"dorv.file-op-mkdir\"") = 4;

extern const int64_t ns_per_microsecond asm("\"dorv.ns-per-microsecond\"") = 1000;
extern const int64_t ns_per_millisecond asm("\"dorv.ns-per-millisecond\"") = 1000000;
extern const int64_t ns_per_second asm("\"dorv.ns-per-second\"") = 1000000000;

}  // namespace core
