/*
 * Registers LongCallPool as an Asio service keyed by its static id. stop raises the shared flag
 * before stopping and joining the threads, so running calls can see it.
 */
#include "runtime/long_calls.hpp"

namespace vellix {

asio::execution_context::id LongCallPool::id;

LongCallPool::LongCallPool(asio::execution_context& owner)
    : asio::execution_context::service(owner), threads_(kThreads) {}

LongCallPool::~LongCallPool() { stop(); }

void LongCallPool::stop() {
  stopping_->store(true);
  threads_.stop();
  threads_.join();
}

void stop_long_calls(asio::execution_context& context) {
  // Checking first avoids creating a pool only to stop it.
  if (asio::has_service<LongCallPool>(context)) asio::use_service<LongCallPool>(context).stop();
}

}  // namespace vellix
