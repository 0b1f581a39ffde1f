#pragma once
// The Asio and Beast names the http files share, and the concrete executor types they use: the
// type-erased default executor costs a little on every operation.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>

namespace vcam::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using Strand = asio::strand<asio::io_context::executor_type>;
// A session runs on its io_context's own executor, without a strand: each context is run by
// exactly one thread, which is what keeps a session's handlers from ever running at once, and
// work from other threads reaches a session by being posted to that executor.
using SessionExecutor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<SessionExecutor>::other;

}  // namespace vcam::http
