// Declares ahead a worker of another namespace, and befriends the worker of
// its own: neither is the type that the worker's unit defines.
#pragma once

#include <memory>

namespace other {
struct Worker;
}

namespace demo {

class State {
 public:
  std::shared_ptr<other::Worker> worker;

 private:
  friend struct Worker;
  int secret_ = 0;
};

}  // namespace demo
