/*
 * Checks the cancellation helpers. is_cancellation tells an operation_aborted error apart from
 * other failures, even when it sits inside one or more multiple_exceptions wrappers. The throw
 * helpers raise only that same operation_aborted system_error.
 */
#include "rt/cancel.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <gtest/gtest.h>

namespace radu::rt {
namespace {

namespace asio = boost::asio;

template <class E>
std::exception_ptr thrown(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(Cancellation, TellsTheAbortFromFailuresAlsoWhenWrapped) {
  const auto aborted = thrown(boost::system::system_error(asio::error::operation_aborted));
  const auto timed_out = thrown(boost::system::system_error(asio::error::timed_out));
  struct Case {
    std::string name;
    std::exception_ptr error;
    bool cancellation;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"aborted", aborted, true},
      {"timed out", timed_out, false},
      {"other exception", thrown(std::runtime_error("x")), false},
      {"wrapped abort", thrown(asio::multiple_exceptions(aborted)), true},
      {"twice wrapped abort",
       thrown(asio::multiple_exceptions(thrown(asio::multiple_exceptions(aborted)))), true},
      {"wrapped failure", thrown(asio::multiple_exceptions(timed_out)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cancellation(c.error), c.cancellation) << c.name;
}

TEST(Cancellation, EveryThrowIsTheOneAbort) {
  // Answers the code of the system_error the call throws, or a default error_code when it throws
  // nothing.
  const auto code_of = [](auto throwing) {
    try {
      throwing();
    } catch (const boost::system::system_error& e) {
      return e.code();
    }
    return boost::system::error_code();
  };
  EXPECT_EQ(code_of([] { throw_aborted(); }), asio::error::operation_aborted);
  EXPECT_EQ(code_of([] { throw_if_aborted(asio::error::operation_aborted); }),
            asio::error::operation_aborted);
  // timed_out is a failure, not an abort, so nothing is thrown.
  EXPECT_EQ(code_of([] { throw_if_aborted(asio::error::timed_out); }), boost::system::error_code());

  asio::cancellation_signal signal;
  asio::cancellation_state state(signal.slot());
  // The state has seen no signal yet, so nothing is thrown; after a terminal emit, the same state
  // makes the call throw.
  EXPECT_EQ(code_of([&] { throw_if_cancelled(state); }), boost::system::error_code());
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(code_of([&] { throw_if_cancelled(state); }), asio::error::operation_aborted);
}

}  // namespace
}  // namespace radu::rt
