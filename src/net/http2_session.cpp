// HTTP/2 sessions over TLS: nghttp2 as a sans-I/O engine fed by one reader
// and drained by one writer coroutine; every stream's handler runs on a task
// of its own and submits its reply when it ends.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "http/framing.hpp"
#include "net/session.hpp"
#include "net/watchdog.hpp"

namespace lista::net {
namespace {

using asio::as_tuple;
using asio::use_awaitable;

// These deleters let unique_ptr free each nghttp2 object with its own _del function, so every
// early return in start() releases what was already made.
struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

// Headers that belong to a single HTTP/1.1 connection and may not travel
// over HTTP/2 (RFC 9113, 8.2.2).
bool connection_specific(std::string_view name) {
  // http::iequals compares without regard to case, so "connection" or "TRANSFER-ENCODING" from a
  // handler is dropped as well.
  return http::iequals(name, "Connection") || http::iequals(name, "Transfer-Encoding") ||
         http::iequals(name, "Keep-Alive") || http::iequals(name, "Upgrade") ||
         http::iequals(name, "Proxy-Connection");
}

// HTTP/2 field names must be lower case, so reply names such as "Content-Type" become
// "content-type"; only ASCII A-Z are changed and every other byte is kept as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// nghttp2 calls the static trampolines below with `this` as user data; they update streams_. run()
// feeds received bytes in, writer() sends whatever nghttp2 queues, and the wake_ timer is the
// signal between them. Handler tasks and the writer hold shared_from_this() so the session
// outlives them.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // dog_ calls on_idle() if the idle timeout that run() arms around each read expires.
  H2Session(TlsStream& stream, const SessionEnv& env)
      : stream_(stream),
        env_(env),
        wake_(stream.get_executor()),
        finished_(stream.get_executor()),
        dog_(stream.get_executor(), [this] { on_idle(); }) {}

  bool start();
  asio::awaitable<void> run();

 private:
  // Held by shared_ptr so a handler task still owns its Stream after stream_close() has erased it
  // from streams_; `closed` then tells that task not to submit a reply.
  struct Stream {
    std::int32_t id = 0;
    http::Request request;
    http::Reply reply;
    std::size_t head_bytes = 0;
    bool closed = false;
    // Sending state.
    std::size_t sent = 0;        // of reply.body()
    std::size_t part = 0;        // of the file body's parts
    std::size_t part_pos = 0;    // within that part: literal first, then the range
  };

  // Each trampoline passes nghttp2's return code through; NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
  // from a header callback makes nghttp2 reset just that stream.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* u) {
    return static_cast<H2Session*>(u)->begin_headers(f);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    return static_cast<H2Session*>(u)->header(f, {reinterpret_cast<const char*>(name), namelen},
                                              {reinterpret_cast<const char*>(value), valuelen});
  }
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    return static_cast<H2Session*>(u)->data_chunk(id, reinterpret_cast<const char*>(data), len);
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    return static_cast<H2Session*>(u)->frame_recv(f);
  }
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* u) {
    return static_cast<H2Session*>(u)->stream_close(id);
  }
  // source->ptr is the Stream that submit() stored in the data provider.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return fill(*s, buf, length, flags);
  }

  int begin_headers(const nghttp2_frame* f);
  int header(const nghttp2_frame* f, std::string_view name, std::string_view value);
  int data_chunk(std::int32_t id, const char* data, std::size_t len);
  int frame_recv(const nghttp2_frame* f);
  int stream_close(std::int32_t id);
  static ssize_t fill(Stream& s, uint8_t* buf, std::size_t length, uint32_t* flags);

  void dispatch(const std::shared_ptr<Stream>& s);
  asio::awaitable<void> handle(std::shared_ptr<Stream> s);
  void submit(Stream& s);
  asio::awaitable<void> writer();
  void wake() { wake_.cancel(); }
  void on_idle();
  bool count_reset();

  TlsStream& stream_;
  SessionEnv env_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  asio::steady_timer finished_;
  Watchdog dog_;
  bool done_ = false;
  bool writer_running_ = false;
  // Rapid-reset defence: a token bucket of stream resets.
  double reset_tokens_ = 0;
  std::chrono::steady_clock::time_point reset_refill_ = std::chrono::steady_clock::now();
};

// The callbacks and options are needed only while the session is created and are freed on return.
// The SETTINGS are queued before any frame is received, so they are the first frames the writer
// sends. The reset bucket starts full at its burst: 2 × 100 = 200 tokens with the default limits.
bool H2Session::start() {
  nghttp2_session_callbacks* raw_cbs = nullptr;
  if (nghttp2_session_callbacks_new(&raw_cbs) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> cbs(raw_cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs.get(), on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), on_stream_close);

  nghttp2_option* raw_opt = nullptr;
  if (nghttp2_option_new(&raw_opt) != 0) return false;
  std::unique_ptr<nghttp2_option, OptionDeleter> opt(raw_opt);
  nghttp2_option_set_max_outbound_ack(opt.get(), 1000);  // ping and settings floods
  nghttp2_option_set_max_settings(opt.get(), 32);

  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new2(&raw, cbs.get(), this, opt.get()) != 0) return false;
  session_.reset(raw);
  reset_tokens_ = 2.0 * env_.limits->h2_max_resets_per_second;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, env_.limits->h2_max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(env_.limits->max_head_bytes)},
  };
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  // Stream 0 is the connection window: 4 MiB lets several streams, each with a 1 MiB initial
  // window, upload at once.
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, 4 << 20);
  return true;
}

// Only a request's first HEADERS frame creates a Stream; trailers (another category) reuse the
// existing one.
int H2Session::begin_headers(const nghttp2_frame* f) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  s->request.version = 20;
  s->request.remote_address = env_.remote_address;
  s->request.tls = true;
  streams_[s->id] = std::move(s);
  return 0;
}

int H2Session::header(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  Stream& s = *it->second;
  // The 32 bytes per field follow HPACK's header list size accounting. For example, "a: b" costs
  // 34. Going over the limit resets the stream.
  s.head_bytes += name.size() + value.size() + 32;
  if (s.head_bytes > env_.limits->max_head_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Pseudo-headers fill request fields and never enter the header list; any other pseudo-header,
  // such as :scheme, is ignored.
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      s.request.method = value;
    } else if (name == ":path") {
      s.request.set_target(std::string(value));
    } else if (name == ":authority") {
      s.request.host = value;
    }
    return 0;
  }
  s.request.headers.add(name, value);
  // :authority takes precedence: host fills the field only when no :authority came first.
  if (name == "host" && s.request.host.empty()) s.request.host = value;
  return 0;
}

// Once the body is too large, it is freed and every later chunk is ignored, leaving only the flag
// for the handler. For example, with a 1,048,576-byte limit, 1,000,000 held + 50,000 arriving sets
// the flag.
int H2Session::data_chunk(std::int32_t id, const char* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  http::Request& r = it->second->request;
  if (r.body_too_large) return 0;
  if (r.body.size() + len > env_.limits->max_body_bytes) {
    r.body_too_large = true;
    r.body.clear();
    r.body.shrink_to_fit();
    return 0;
  }
  r.body.append(data, len);
  return 0;
}

// Token bucket: tokens refill at `rate` per elapsed second up to 2 × rate, and each reset spends
// one. With rate 100, 0.5 tokens and 10 ms elapsed: 0.5 + 1 = 1.5, minus 1 = 0.5, so the reset is
// allowed. Tokens can go negative during a flood, which delays recovery.
bool H2Session::count_reset() {
  auto now = std::chrono::steady_clock::now();
  double rate = env_.limits->h2_max_resets_per_second;
  reset_tokens_ = std::min(2 * rate, reset_tokens_ + rate * std::chrono::duration<double>(now - reset_refill_).count());
  reset_refill_ = now;
  reset_tokens_ -= 1;
  return reset_tokens_ >= 0;
}

// Too many resets end the whole connection with GOAWAY ENHANCE_YOUR_CALM. END_STREAM on HEADERS or
// DATA means the request is complete, so its handler starts.
int H2Session::frame_recv(const nghttp2_frame* f) {
  if (f->hd.type == NGHTTP2_RST_STREAM && !count_reset()) {
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = streams_.find(f->hd.stream_id);
    if (it != streams_.end()) dispatch(it->second);
  }
  return 0;
}

// Erasing drops the map's reference, so on_idle() can close only once every stream is gone.
int H2Session::stream_close(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second->closed = true;
  streams_.erase(it);
  return 0;
}

void H2Session::dispatch(const std::shared_ptr<Stream>& s) {
  asio::co_spawn(stream_.get_executor(), handle(s), asio::detached);
}

// After the handler finishes, nothing is submitted if the session has ended or the peer closed the
// stream. wake() lets the writer send the queued HEADERS and DATA.
asio::awaitable<void> H2Session::handle(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  co_await run_handler(env_, s->reply, s->request);
  if (done_ || s->closed) co_return;
  submit(*s);
  wake();
}

// Each nv entry points into `status`, kStatus or an element of `names`. Reserving `names` first
// keeps earlier pointers valid while later names are pushed back; nghttp2_submit_response copies
// the pairs.
void H2Session::submit(Stream& s) {
  http::Framing framing = http::finalize_reply(s.reply, s.request, http::kHttp2ReplyBuffer, true);
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nv;
  const std::string status = std::to_string(s.reply.status());
  names.reserve(s.reply.headers().size());
  nv.reserve(s.reply.headers().size() + 1);
  auto push = [&](const std::string& n, const std::string& v) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status";
  push(kStatus, status);
  for (const auto& [name, value] : s.reply.headers()) {
    if (connection_specific(name)) continue;
    names.push_back(lower(name));
    push(names.back(), value);
  }
  // Without a provider, nghttp2 ends the stream on the HEADERS frame, for example on a HEAD reply
  // or an empty body.
  const bool has_body = framing.send_body && (s.reply.file_body() || !s.reply.body().empty());
  nghttp2_data_provider provider{};
  // read_body reads through this pointer later, once flow control allows.
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  // If the reply cannot be queued, the stream is reset with INTERNAL_ERROR.
  if (nghttp2_submit_response(session_.get(), s.id, nv.data(), nv.size(), has_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

// Called repeatedly by nghttp2 with at most `length` bytes to fill. A string body is copied from
// `sent` onward, and EOF is flagged once all of it has gone. A file body is made of parts, each
// giving literal bytes and then a file range read with pread. A short read only ends this call,
// and the next call resumes from part/part_pos.
ssize_t H2Session::fill(Stream& s, uint8_t* buf, std::size_t length, uint32_t* flags) {
  const auto& file = s.reply.file_body();
  if (!file) {
    const std::string& body = s.reply.body();
    std::size_t n = std::min(length, body.size() - s.sent);
    std::memcpy(buf, body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  std::size_t produced = 0;
  while (produced < length && s.part < file->parts.size()) {
    const auto& part = file->parts[s.part];
    if (s.part_pos < part.literal.size()) {
      std::size_t n = std::min(length - produced, part.literal.size() - s.part_pos);
      std::memcpy(buf + produced, part.literal.data() + s.part_pos, n);
      produced += n;
      s.part_pos += n;
      continue;
    }
    // For example, with a 40-byte literal, part_pos 100 and a 500-byte range: 60 bytes done and
    // 440 left, read from offset + 60.
    std::size_t done_in_range = s.part_pos - part.literal.size();
    std::size_t left = static_cast<std::size_t>(part.length) - done_in_range;
    if (left == 0) {
      ++s.part;
      s.part_pos = 0;
      continue;
    }
    std::size_t want = std::min(length - produced, left);
    ssize_t got = ::pread(file->file->get(), buf + produced, want, part.offset + static_cast<off_t>(done_in_range));
    if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    produced += static_cast<std::size_t>(got);
    s.part_pos += static_cast<std::size_t>(got);
  }
  // EOF is flagged only after the last part's range is fully read; any earlier return leaves the
  // stream open for the next call.
  if (s.part >= file->parts.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(produced);
}

// Long-running handlers keep the connection open past the idle timeout. Closing the socket makes
// run()'s pending read fail, which ends the session.
void H2Session::on_idle() {
  if (streams_.empty()) {
    boost::system::error_code ig;
    stream_.lowest_layer().close(ig);
  }
}

// Sends what nghttp2 has queued, in batches of about 64 KiB per write; a batch can pass that size
// by its last chunk. A write that makes no progress within write_timeout has its socket closed.
// With nothing queued, it sleeps on wake_ until wake() cancels the wait. On exit it clears
// writer_running_ and cancels finished_ so run() stops waiting.
asio::awaitable<void> H2Session::writer() {
  auto self = shared_from_this();
  std::string out;
  Watchdog dog(stream_.get_executor(), [this] {
    boost::system::error_code ig;
    stream_.lowest_layer().close(ig);
  });
  for (;;) {
    out.clear();
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        done_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      dog.arm(env_.limits->write_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), as_tuple(use_awaitable));
      dog.disarm();
      if (ec) {
        done_ = true;
        boost::system::error_code ig;
        stream_.lowest_layer().close(ig);
        break;
      }
      continue;
    }
    // The writer stops when the session is done or nghttp2 wants neither to read nor to write, for
    // example after GOAWAY.
    if (done_ || (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()))) break;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(as_tuple(use_awaitable));
  }
  writer_running_ = false;
  finished_.cancel();
}

// Reads at most 16 KiB at a time, with the idle watchdog armed around each read. After each read
// it wakes the writer, since processing may queue SETTINGS ACKs or replies. When reading ends, it
// gives the writer 5 seconds to flush, then closes the socket and polls every 10 ms. run() returns
// only after the writer has stopped, because stream_ refers to the caller's stream.
asio::awaitable<void> H2Session::run() {
  writer_running_ = true;
  asio::co_spawn(stream_.get_executor(), writer(), asio::detached);
  std::array<uint8_t, 16 * 1024> buf;
  while (!done_) {
    dog_.arm(env_.limits->idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    dog_.disarm();
    if (ec) break;
    // A negative result is a fatal session error; nghttp2 may already have queued a GOAWAY for the
    // writer to send.
    ssize_t rv = nghttp2_session_mem_recv(session_.get(), buf.data(), n);
    wake();
    if (rv < 0) break;
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) break;
  }
  done_ = true;
  wake();
  if (writer_running_) {
    finished_.expires_after(std::chrono::seconds(5));
    co_await finished_.async_wait(as_tuple(use_awaitable));
  }
  if (writer_running_) {
    // The writer is stuck on a peer that does not read: cut it loose.
    boost::system::error_code ig;
    stream_.lowest_layer().close(ig);
    while (writer_running_) {
      finished_.expires_after(std::chrono::milliseconds(10));
      co_await finished_.async_wait(as_tuple(use_awaitable));
    }
  }
}

}  // namespace

// If start() fails, nothing is sent and the caller's stream is left to it.
asio::awaitable<void> serve_http2(TlsStream& stream, const SessionEnv& env) {
  auto session = std::make_shared<H2Session>(stream, env);
  if (!session->start()) co_return;
  co_await session->run();
}

}  // namespace lista::net
