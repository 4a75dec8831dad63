#include "core/log.hpp"

#include <atomic>

namespace lumetra_core::log {

namespace {
// Solver worker threads may emit records, so the pointer is read atomically.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

Logger* set_logger(Logger* logger) { return g_logger.exchange(logger, std::memory_order_acq_rel); }

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

}  // namespace lumetra_core::log
