// Boost.JSON, compiled once for the host.
#include <boost/json/src.hpp>
