/*
 * Formats log events as JSON lines and sends them to one sink under a mutex. write drops Debug
 * events, builds the line with format_line before taking the lock, then either passes it to the
 * function stored by set_sink or adds a newline and writes it to standard error. format_line
 * assembles the outer object by hand so its keys keep a fixed order, and serialises message and
 * fields through an ordered_json so "message" comes first.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/files.hpp"
#include "base/json_write.hpp"

namespace radu::log {
namespace {

// Guards custom_sink; because the standard error write also happens under it, lines from
// concurrent writers do not interleave.
std::mutex sink_mutex;
std::function<void(std::string_view)> custom_sink;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, const Fields& fields) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Before the epoch the remainder is negative; borrowing one second keeps frac in 0..999999, so
  // -1 microsecond becomes secs -1, frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["message"] = std::string(message);
  // A field named "message", or a repeated key, overwrites the earlier value but keeps that key's
  // first position.
  for (const auto& [key, value] : fields) body[key] = nlohmann::ordered_json(value);

  std::string out = "{\"timestamp\":";
  json::append_string(out, stamp);
  out += ",\"level\":";
  json::append_string(out, level_name(level));
  out += ",\"fields\":";
  out += json::dump(body);
  out += ",\"target\":";
  json::append_string(out, target);
  out += '}';
  return out;
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (level < Level::Info) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields);
  std::lock_guard lock(sink_mutex);
  if (custom_sink) {
    custom_sink(line);
    return;
  }
  line += '\n';
  (void)files::write_all(STDERR_FILENO, line);
}

void set_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(sink_mutex);
  custom_sink = std::move(sink);
}

}  // namespace radu::log
