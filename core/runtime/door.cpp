/*
 * Counts work inside and closes in force under one mutex. Entry succeeds only while no close is
 * counted. Blocked entrants queue their Completions until the last open() admits them all
 * together. close() counts itself at once, then waits on a shared Emptied record that the last
 * leave() or a steady timer finishes, whichever comes first. On timeout the close withdraws its
 * record and itself.
 */
#include "runtime/door.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellix {

namespace asio = boost::asio;

// Only the first finish counts, so a late timer or leave does nothing; when the closer has not
// parked its waiter yet, the result stays here for init to read.
void Door::Emptied::finish(bool everyone_left) {
  Completion<bool> wake;
  {
    std::lock_guard g(mu);
    if (done) return;
    done = true;
    emptied = everyone_left;
    wake = std::move(waiter);
  }
  if (wake) wake.complete(nullptr, everyone_left);
}

Door::Pass Door::try_enter() {
  std::lock_guard g(mu_);
  if (closes_ > 0) return Pass();
  ++inside_;
  return Pass(this);
}

asio::awaitable<Door::Pass> Door::enter() {
  if (Pass p = try_enter(); p.owns()) co_return p;
  auto init = [this](auto handler) {
    Completion<Pass> c(std::move(handler));
    std::unique_lock g(mu_);
    if (closes_ == 0) {
      ++inside_;
      g.unlock();
      c.complete(nullptr, Pass(this));
      return;
    }
    entering_.push_back(std::move(c));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Pass)>(
      std::move(init), asio::use_awaitable);
}

asio::awaitable<Door::Closed> Door::close(std::chrono::steady_clock::duration limit) {
  auto wait = std::make_shared<Emptied>();
  bool nobody_inside = false;
  {
    std::lock_guard g(mu_);
    ++closes_;
    nobody_inside = inside_ == 0;
    if (!nobody_inside) emptied_.push_back(wait);
  }
  // Held from here on, so that a wait ended by a runtime being torn down
  // withdraws this close too.
  Closed closing(this);
  if (nobody_inside) co_return std::move(closing);

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  timer.async_wait([wait](const boost::system::error_code& ec) {
    if (!ec) wait->finish(false);
  });
  auto init = [wait](auto handler) {
    Completion<bool> c(std::move(handler));
    std::unique_lock g(wait->mu);
    if (wait->done) {
      const bool emptied = wait->emptied;
      g.unlock();
      c.complete(nullptr, emptied);
      return;
    }
    wait->waiter = std::move(c);
  };
  const bool emptied = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, bool)>(
      std::move(init), asio::use_awaitable);
  // Once the door is empty, the pending timer is cancelled; its handler then gets an error code
  // and does not call finish.
  timer.cancel();
  if (emptied) co_return std::move(closing);

  {
    std::lock_guard g(mu_);
    // On timeout the record is withdrawn first; releasing closing then runs open(), which admits
    // queued entrants unless another close still holds the door.
    std::erase(emptied_, wait);
  }
  closing.release();
  co_return Closed();
}

std::size_t Door::inside() const {
  std::lock_guard g(mu_);
  return inside_;
}

bool Door::is_closed() const {
  std::lock_guard g(mu_);
  return closes_ > 0;
}

void Door::leave() {
  std::vector<std::shared_ptr<Emptied>> woken;
  {
    std::lock_guard g(mu_);
    --inside_;
    if (inside_ == 0) woken.swap(emptied_);
  }
  for (const auto& w : woken) w->finish(true);
}

void Door::open() {
  std::deque<Completion<Pass>> admitted;
  {
    std::lock_guard g(mu_);
    if (--closes_ > 0) return;
    admitted.swap(entering_);
    // Admitted entrants count as inside before their wake-ups run, so a close arriving meanwhile
    // waits for them.
    inside_ += admitted.size();
  }
  // Each Pass travels inside its wake-up: one never delivered leaves again.
  for (auto& c : admitted) c.complete(nullptr, Pass(this));
}

}  // namespace vellix
