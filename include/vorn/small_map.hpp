// A compact map from pointers to pointers: a sorted vector searched by bisection. Object caches
// hold a handful of nodes each, where this is smaller and about as fast as a hash map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace vorn {

template <class K, class V>
class SmallPtrMap {
 public:
  using value_type = std::pair<K*, V*>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  V* find(const K* key) const noexcept {
    auto it = lower(key);
    return it != m_items.end() && it->first == key ? it->second : nullptr;
  }
  // Inserts when absent; returns false (and changes nothing) when the key is present.
  bool insert(K* key, V* value) {
    auto it = lower(key);
    if (it != m_items.end() && it->first == key) return false;
    m_items.insert(it, value_type(key, value));
    return true;
  }
  // Removes the entry and returns its value, or null when absent.
  V* erase(const K* key) noexcept {
    auto it = lower(key);
    if (it == m_items.end() || it->first != key) return nullptr;
    V* value = it->second;
    m_items.erase(it);
    return value;
  }
  std::size_t size() const noexcept { return m_items.size(); }
  bool empty() const noexcept { return m_items.empty(); }
  const_iterator begin() const noexcept { return m_items.begin(); }
  const_iterator end() const noexcept { return m_items.end(); }
  void clear() noexcept { m_items.clear(); }

 private:
  const_iterator lower(const K* key) const noexcept {
    return std::lower_bound(m_items.begin(), m_items.end(), key, [](const value_type& item, const K* k) {
      return std::less<const K*>()(item.first, k);
    });
  }

  std::vector<value_type> m_items;
};

}  // namespace vorn
