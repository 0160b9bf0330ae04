// Its source includes a, which includes this header.
#pragma once

namespace demo {

int b();

}  // namespace demo
