#pragma once
// The Asio and Beast names the http files share, and the concrete executor types they use: the
// type-erased default executor costs a little on every operation.

// GCC 12 flags the fences inside Asio's handler invocation as unseen by ThreadSanitizer; Asio's
// own synchronisation is through mutexes and atomics TSan does see, so the warning is noise here.
// It must come before the first Asio header, so every http file includes this one first.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/error.hpp>

namespace vcam::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Stream = beast::basic_stream<tcp, Strand, beast::unlimited_rate_policy>;

}  // namespace vcam::http
