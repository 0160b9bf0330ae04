#include "agent/http/admission.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace radu::agent::http {

struct Admission::State {
  explicit State(AdmissionLimits l) : limits(l) {}
  const AdmissionLimits limits;
  // Each list in the order its entries came to it; a connection's entry
  // moves between them by splicing, so its ticket's iterator stays good.
  std::list<Entry> waiting;  // oldest first
  std::list<Entry> shown;
  std::list<Entry> leaving;

  std::list<Entry>& list_of(Place place) {
    switch (place) {
      case Place::Waiting: return waiting;
      case Place::Shown: return shown;
      case Place::Leaving: break;
    }
    return leaving;
  }
};

AdmissionLimits admission_limits(std::uint64_t descriptors) {
  AdmissionLimits limits;
  const std::uint64_t kept = std::max<std::uint64_t>(32, descriptors / 8);
  const std::uint64_t usable = descriptors > kept ? descriptors - kept : 0;
  limits.crowded_descriptor = static_cast<int>(
      std::min<std::uint64_t>(usable, static_cast<std::uint64_t>(limits.crowded_descriptor)));
  limits.most_connections = static_cast<std::size_t>(usable);
  return limits;
}

AdmissionLimits process_admission_limits() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  return admission_limits(limit.rlim_cur);
}

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), entry_(other.entry_) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    entry_ = other.entry_;
  }
  return *this;
}

void Admission::Ticket::authenticate() {
  if (!state_ || entry_->place != Place::Waiting) return;
  state_->shown.splice(state_->shown.end(), state_->waiting, entry_);
  entry_->place = Place::Shown;
}

bool Admission::Ticket::authenticated() const { return state_ && entry_->place == Place::Shown; }

void Admission::Ticket::leave() noexcept {
  if (!state_) return;
  state_->list_of(entry_->place).erase(entry_);
  state_.reset();
}

Admission::Admission(AdmissionLimits limits) : state_(std::make_shared<State>(limits)) {}

bool Admission::evict_oldest() {
  if (state_->waiting.empty()) return false;
  auto oldest = state_->waiting.begin();
  state_->leaving.splice(state_->leaving.end(), state_->waiting, oldest);
  oldest->place = Place::Leaving;
  oldest->task.abort();
  return true;
}

std::size_t Admission::open() const {
  return state_->waiting.size() + state_->shown.size() + state_->leaving.size();
}

std::size_t Admission::unauthenticated() const { return state_->waiting.size(); }

void Admission::make_room(int fd) {
  State& st = *state_;
  // Evicted connections still hold their descriptors for the few turns
  // they take to close, and are not counted here: each accept evicts for
  // itself, as the connections keep coming one by one.
  const auto staying = [&st] { return st.waiting.size() + st.shown.size(); };
  if (fd >= st.limits.crowded_descriptor) evict_oldest();
  while (staying() >= st.limits.most_connections && evict_oldest()) {
  }
  while (st.waiting.size() >= st.limits.most_unauthenticated && evict_oldest()) {
  }
}

Admission::Ticket Admission::enter() {
  state_->waiting.emplace_back();
  return Ticket(state_, std::prev(state_->waiting.end()));
}

}  // namespace radu::agent::http
