// One worker of the loop; it knows nothing of the loop's state.
#pragma once

namespace demo {

struct Worker {
  int id = 0;
};

}  // namespace demo
