// What a step's result reads as in a test's expectation: "ok", or the error's message. One
// definition for every test of the host modules, so that tests compiled together agree on it.
#pragma once

#include <string>

#include "sys/error.hpp"

namespace harbex::host {

template <class T>
std::string outcome(const sys::Result<T>& result) {
  return result ? "ok" : result.error().Message();
}

}  // namespace harbex::host
