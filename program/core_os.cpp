// Data of the core module for the OS services: the file reason codes, the
// codes naming a failed file operation, and the nanosecond units.
#include <dorv/export.h>

#include <cstdint>

namespace core {

extern const int32_t file_missing DORV_LINK_NAME("dorv.file-missing") = 1;
extern const int32_t file_denied DORV_LINK_NAME("dorv.file-denied") = 2;
extern const int32_t file_io DORV_LINK_NAME("dorv.file-io") = 3;
extern const int32_t file_unsupported DORV_LINK_NAME("dorv.file-unsupported") = 4;

extern const int32_t file_op_read DORV_LINK_NAME("dorv.file-op-read") = 0;
extern const int32_t file_op_write DORV_LINK_NAME("dorv.file-op-write") = 1;
extern const int32_t file_op_delete DORV_LINK_NAME("dorv.file-op-delete") = 2;
extern const int32_t file_op_rename DORV_LINK_NAME("dorv.file-op-rename") = 3;
extern const int32_t file_op_mkdir DORV_LINK_NAME("dorv.file-op-mkdir") = 4;

extern const int64_t ns_per_microsecond DORV_LINK_NAME("dorv.ns-per-microsecond") = 1000;
extern const int64_t ns_per_millisecond DORV_LINK_NAME("dorv.ns-per-millisecond") = 1000000;
extern const int64_t ns_per_second DORV_LINK_NAME("dorv.ns-per-second") = 1000000000;

}  // namespace core
