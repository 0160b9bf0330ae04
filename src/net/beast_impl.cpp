// Compiles Beast's implementation and Asio's TLS layer once for the whole
// program.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
