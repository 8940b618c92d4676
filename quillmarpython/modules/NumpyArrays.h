#pragma once
// Numpy arrays that take over a std::vector, for the modules returning tables.
#include <cstddef>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace quillmarpython::bindings {

/// A numpy array of shape `shape` (1 or 2 dimensions) owning `values`.
template <class T>
nanobind::object ownedArray(std::vector<T> values, std::vector<std::size_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    nanobind::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nanobind::cast(nanobind::ndarray<nanobind::numpy, T>(owned->data(), shape.size(), shape.data(), owner));
}

}  // namespace quillmarpython::bindings
