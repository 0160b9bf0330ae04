// What the loop shares with its worker; the worker's type is only declared
// ahead here, while the worker's own unit includes this one.
#pragma once

#include <memory>

namespace demo {

struct Worker;

struct State {
  std::shared_ptr<Worker> worker;
};

}  // namespace demo
