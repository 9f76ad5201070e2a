#pragma once
// A stable sort for vectors of values.
//
// std::stable_sort in libstdc++ 12 uses std::get_temporary_buffer, which clang deprecates
// under C++23, and the fuzz build treats that warning as an error. This sorts positions with
// the position as the tie-breaker, which keeps equal elements in their order.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace Tessalink {

/// Sorts `items` by `less` (a strict weak order); equal elements keep their relative order.
template <typename T, typename Less>
void stableSort(std::vector<T>& items, Less less) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (less(items[a], items[b])) {
            return true;
        }
        if (less(items[b], items[a])) {
            return false;
        }
        return a < b;
    });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (auto i : order) {
        sorted.push_back(std::move(items[i]));
    }
    items = std::move(sorted);
}

}  // namespace Tessalink
