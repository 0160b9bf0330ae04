// One worker of the loop.
#pragma once

namespace demo {

struct Worker {
  int id = 0;
};

int worker_id(const class State& state);

}  // namespace demo
