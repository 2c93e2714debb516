// hiredis's asynchronous context driven by an Asio descriptor of one io_context.
#pragma once
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <functional>
#include <memory>

#include "core/asio.hpp"

namespace tw::net {

// hiredis's event hooks on an Asio descriptor: hiredis says when it wants to read
// or write, and the adapter calls its handlers when the socket is ready. Writes on
// a connected socket are not waited for: one flush is posted, so the commands
// queued in the meantime leave in one write, and the socket is waited on only
// when it is full. The adapter outlives the hiredis context (the pending waits
// hold it) and stops at cleanup, before hiredis closes the socket.
class HiredisAsioAdapter : public std::enable_shared_from_this<HiredisAsioAdapter> {
 public:
  HiredisAsioAdapter(asio::io_context& io, redisAsyncContext* ac, std::function<void()> onCleanup)
      : sd_(io), ac_(ac), onCleanup_(std::move(onCleanup)) {}

  // Hooks the adapter into ac; the context keeps one reference until cleanup,
  // which also calls onCleanup (hiredis is about to free ac).
  static void Attach(asio::io_context& io, redisAsyncContext* ac, std::function<void()> onCleanup) {
    auto a = std::make_shared<HiredisAsioAdapter>(io, ac, std::move(onCleanup));
    boost::system::error_code ec;
    a->sd_.assign(ac->c.fd, ec);
    a->self_ = a;
    ac->ev.data = a.get();
    ac->ev.addRead = [](void* p) { static_cast<HiredisAsioAdapter*>(p)->want(true, true); };
    ac->ev.delRead = [](void* p) { static_cast<HiredisAsioAdapter*>(p)->want(true, false); };
    ac->ev.addWrite = [](void* p) { static_cast<HiredisAsioAdapter*>(p)->want(false, true); };
    ac->ev.delWrite = [](void* p) { static_cast<HiredisAsioAdapter*>(p)->want(false, false); };
    ac->ev.cleanup = [](void* p) { static_cast<HiredisAsioAdapter*>(p)->cleanup(); };
  }

 private:
  void want(bool read, bool on) {
    (read ? reading_ : writing_) = on;
    if (!on || busy_ || !ac_) return;  // a running handler settles the waits when it returns
    if (!read && (ac_->c.flags & REDIS_CONNECTED)) flushSoon();
    else arm(read);
  }

  void flushSoon() {
    if (flushPosted_) return;
    flushPosted_ = true;
    asio::post(sd_.get_executor(), [self = shared_from_this()] {
      self->flushPosted_ = false;
      if (self->ac_ && self->writing_) self->handle(false);
    });
  }

  void arm(bool read) {
    bool& armed = read ? readArmed_ : writeArmed_;
    if (armed || !ac_) return;
    armed = true;
    auto self = shared_from_this();
    sd_.async_wait(read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
                   [self, read](const boost::system::error_code& ec) { self->ready(read, ec); });
  }

  void ready(bool read, const boost::system::error_code& ec) {
    (read ? readArmed_ : writeArmed_) = false;
    if (!ac_ || ec == asio::error::operation_aborted) return;
    if (!(read ? reading_ : writing_)) return;
    handle(read);
  }

  void handle(bool read) {
    // The handler may free the context (and so run cleanup); hold the adapter.
    auto self = shared_from_this();
    busy_ = true;
    if (read) redisAsyncHandleRead(ac_);
    else redisAsyncHandleWrite(ac_);
    busy_ = false;
    if (!ac_) return;
    if (reading_) arm(true);
    // Still wanting to write after a write: the socket is full (or connecting).
    if (writing_ && !flushPosted_) arm(false);
  }

  void cleanup() {
    if (onCleanup_) onCleanup_();
    ac_ = nullptr;
    reading_ = writing_ = false;
    boost::system::error_code ec;
    sd_.cancel(ec);
    sd_.release();  // hiredis closes the socket itself
    self_.reset();  // may destroy this; nothing follows
  }

  asio::posix::stream_descriptor sd_;
  redisAsyncContext* ac_;
  std::function<void()> onCleanup_;
  std::shared_ptr<HiredisAsioAdapter> self_;
  bool reading_ = false, writing_ = false, readArmed_ = false, writeArmed_ = false;
  bool busy_ = false, flushPosted_ = false;
};

}  // namespace tw::net
