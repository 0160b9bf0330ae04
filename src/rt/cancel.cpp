/*
 * Tells a cancellation from a failure by rethrowing the stored exception, unwrapping
 * multiple_exceptions to its first exception, until a system_error or some other exception type
 * decides the answer.
 */
#include "rt/cancel.hpp"

#include <boost/asio/multiple_exceptions.hpp>

namespace radu::rt {

bool is_cancellation(std::exception_ptr error) {
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::asio::multiple_exceptions& e) {
      // Only the first wrapped exception is looked at; the loop rethrows it next, and a null first
      // exception ends the loop with false.
      error = e.first_exception();
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace radu::rt
