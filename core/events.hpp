// Messages from the back end to whoever shows it: the window, a test, the command-line tool.
#pragma once

#include "json.hpp"

#include <string_view>

namespace velmora {

class Events {
 public:
  virtual ~Events() = default;
  // May be called from any thread.
  virtual void emit(std::string_view name, const OrderedJson& payload) = 0;
};

}  // namespace velmora
