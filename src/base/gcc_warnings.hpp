// g++ 12 reports an overlap inside libstdc++ where a one-character literal is
// put in front of a std::string (`"x" + s`) and inlined at -O3, where none
// can be (GCC bug 105329). A function where it fires stands between these
// two, so that the warning stays on everywhere else.
#pragma once

#define RADU_FALSE_RESTRICT_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define RADU_FALSE_RESTRICT_WARNING_ON _Pragma("GCC diagnostic pop")
