#pragma once

namespace halvern::util {

// One callable of several lambdas, for std::visit over a variant: each alternative finds its own.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace halvern::util
