// One worker of the loop.
#pragma once

namespace demo {

struct Worker {
  int id = 0;
};

int worker_id(const struct State& state);

}  // namespace demo
