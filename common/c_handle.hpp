// Ownership of a C library's handle, freed with that library's own function:
// CHandle<X509, X509_free>. Each user names its handles beside the code that uses them.
#pragma once

#include <memory>

namespace corvia {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace corvia
