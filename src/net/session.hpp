// The HTTP sessions: HTTP/1.1 over TLS or plain TCP, and HTTP/2 over TLS.
// Each runs as a coroutine on its connection's event loop, feeds one
// protocol-neutral Request to the handler and sends back its Reply. Handlers
// that may block run on the worker pool; the session resumes on its own loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "net/limits.hpp"
#include "net/tls_socket.hpp"

namespace lista::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = TlsSocket;

struct SessionEnv {
  std::shared_ptr<http::Handler> handler;
  asio::thread_pool* workers = nullptr;
  const Limits* limits = nullptr;
  std::string remote_address;  // "ip:port", for requests and log lines
  bool tls = false;
};

asio::awaitable<void> serve_http1(TlsStream& stream, const SessionEnv& env);
asio::awaitable<void> serve_http1(tcp::socket& socket, const SessionEnv& env);
asio::awaitable<void> serve_http2(TlsStream& stream, const SessionEnv& env);

// Runs the handler for one request in place; a handler that throws gives a
// plain 500.
void serve_now(const SessionEnv& env, http::Reply& reply, const http::Request& request);

// Runs the handler for one request: in place, or on the worker pool when it
// may block, resuming on the caller's executor either way.
asio::awaitable<void> run_handler(const SessionEnv& env, http::Reply& reply, const http::Request& request);

// Runs the handler for one request on the worker pool, resuming on the
// caller's executor.
asio::awaitable<void> run_on_workers(const SessionEnv& env, http::Reply& reply, const http::Request& request);

}  // namespace lista::net
