// Handler: what a server calls for every request. serve() receives the reply
// under construction and the request and returns nothing; the reply goes out
// when it returns. Handlers are shared by all connections and must be safe to
// call from several threads at once.
#pragma once

#include <functional>
#include <memory>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace lista::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serve(Reply& reply, const Request& request) = 0;
  // True when serve() may wait (database busy wait, network). The server then
  // runs it on its worker pool instead of the event loop. Quick handlers
  // (file metadata, redirects) may answer false and run in place.
  virtual bool may_block(const Request& /*request*/) const { return true; }
};

using HandlerFunc = std::function<void(Reply&, const Request&)>;

// Wraps a function as a Handler.
class FunctionHandler final : public Handler {
 public:
  explicit FunctionHandler(HandlerFunc f, bool may_block = true)
      : f_(std::move(f)), may_block_(may_block) {}
  void serve(Reply& reply, const Request& request) override { f_(reply, request); }
  bool may_block(const Request&) const override { return may_block_; }

 private:
  HandlerFunc f_;
  bool may_block_;
};

}  // namespace lista::http
