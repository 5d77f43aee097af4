#include "reader_table.h"

namespace dorv::agent {
namespace {

DorvAgentReaders readers{};

}  // namespace

const DorvAgentReaders& rd() { return readers; }

void keep_readers(const DorvAgentReaders& table) { readers = table; }

}  // namespace dorv::agent
