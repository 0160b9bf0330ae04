// Where a session's prompt turn stands: whether one runs, whether it is past
// its start wait (its prompt phase), an interrupt that came before that, and
// the agent text of the turn that has not become events yet. One part of a
// session's state: every member is called with the session lock held.
#pragma once

#include <optional>
#include <string>

namespace radu::agent {

// Agent text being assembled from its chunks, under its message id (empty
// when the agent gave none).
struct PendingText {
  std::string message_id;
  std::string text;
};

// The agent message and thought of the running turn that have not become
// events yet; at most one of each.
struct TurnAccumulator {
  std::optional<PendingText> message;
  std::optional<PendingText> thinking;
};

class TurnState {
 public:
  bool running() const { return running_; }
  bool prompt_phase() const { return prompt_phase_; }
  bool interrupt_pending() const { return interrupt_pending_; }

  // A turn starts running; false, changing nothing, when one runs already.
  bool begin() {
    if (running_) return false;
    running_ = true;
    return true;
  }
  // The turn is past its start wait: interrupts go to the agent at once.
  void enter_prompt_phase() { prompt_phase_ = true; }
  // An interrupt for the session: true when it goes to the agent now (no
  // turn runs, or the turn is in its prompt phase); false when the running
  // turn has not prompted yet and ends itself as interrupted.
  bool interrupt() {
    if (!running_ || prompt_phase_) return true;
    interrupt_pending_ = true;
    return false;
  }
  // Whether an interrupt came before the prompt phase; when one did, it is
  // taken and the turn stops running.
  bool take_interrupt() {
    if (!interrupt_pending_) return false;
    interrupt_pending_ = false;
    running_ = false;
    return true;
  }
  // The turn ended after its prompt phase began.
  void finish() {
    running_ = false;
    prompt_phase_ = false;
  }
  // The turn ended before it could prompt (the agent never became ready).
  void abandon() {
    running_ = false;
    interrupt_pending_ = false;
  }
  // The turn no longer runs (the session's start failed).
  void stop() { running_ = false; }

  // The turn's agent text that has not become events yet.
  TurnAccumulator& unsent() { return unsent_; }

 private:
  bool running_ = false;
  bool prompt_phase_ = false;       // the running turn is past its start wait
  bool interrupt_pending_ = false;  // an interrupt came before the prompt phase
  TurnAccumulator unsent_;
};

}  // namespace radu::agent
