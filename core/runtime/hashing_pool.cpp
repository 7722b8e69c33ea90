/*
 * Attaches one HashingPool per execution context as an Asio service, with permits and threads both
 * sized to usable_cores().
 */
#include "runtime/hashing_pool.hpp"

namespace vellix {

asio::execution_context::id HashingPool::id;

// threads_ is sized from permits_.capacity(), which relies on permits_ being declared before
// threads_.
HashingPool::HashingPool(asio::execution_context& owner)
    : asio::execution_context::service(owner), permits_(usable_cores()), threads_(permits_.capacity()) {}

HashingPool::~HashingPool() { stop(); }

void HashingPool::stop() {
  threads_.stop();
  threads_.join();
}

HashingPool& hashing_pool(asio::execution_context& context) {
  return asio::use_service<HashingPool>(context);
}

void stop_hashing_pool(asio::execution_context& context) {
  if (asio::has_service<HashingPool>(context)) asio::use_service<HashingPool>(context).stop();
}

}  // namespace vellix
