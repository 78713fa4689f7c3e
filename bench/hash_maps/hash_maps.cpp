// Hash-map choice for the kernel's tables: std::unordered_map against abseil's flat_hash_map, on
// the shapes the kernel uses.
//   - node table of one object: a handful of pointer keys (trait -> node), looked up on every read;
//   - object table of a cache: tens of thousands of 64-bit keys, looked up when an object first
//     meets a cache;
//   - memory of a small node table, counted by the allocator.
// Prints ns per lookup and bytes per table, with the ratio flat/std.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

std::size_t g_allocated = 0;

template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    g_allocated += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    g_allocated -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>&) const {
    return true;
  }
};

template <class K, class V>
using StdMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, CountingAllocator<std::pair<const K, V>>>;
template <class K, class V>
using FlatMap = absl::flat_hash_map<K, V, absl::Hash<K>, std::equal_to<K>, CountingAllocator<std::pair<const K, V>>>;

volatile std::uintptr_t g_sink = 0;

template <class Fn>
double best_ns(Fn&& fn, std::size_t ops) {
  double best = 1e300;
  for (int r = 0; r < 7; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best / static_cast<double>(ops);
}

// Many small tables (one per object), each looked up by pointer keys in a random order.
template <template <class, class> class Map>
double small_tables(std::size_t entries) {
  constexpr std::size_t kTables = 10'000;
  constexpr std::size_t kLookups = 2'000'000;
  std::vector<void*> keys(entries);
  std::vector<std::unique_ptr<int>> storage;
  for (auto& k : keys) {
    storage.push_back(std::make_unique<int>(0));
    k = storage.back().get();
  }
  std::vector<Map<const void*, void*>> tables(kTables);
  for (auto& t : tables) {
    for (void* k : keys) t.emplace(k, k);
  }
  std::mt19937 rng(7);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order(kLookups);
  for (auto& o : order) o = {static_cast<std::uint32_t>(rng() % kTables), static_cast<std::uint32_t>(rng() % entries)};
  return best_ns(
      [&] {
        std::uintptr_t acc = 0;
        for (auto [t, k] : order) acc += reinterpret_cast<std::uintptr_t>(tables[t].find(keys[k])->second);
        g_sink = acc;
      },
      kLookups);
}

// One large table of 64-bit keys (object identities by hash).
template <template <class, class> class Map>
double large_table(std::size_t entries) {
  constexpr std::size_t kLookups = 2'000'000;
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> keys(entries);
  for (auto& k : keys) k = rng();
  Map<std::uint64_t, std::uint64_t> table;
  for (auto k : keys) table.emplace(k, k);
  std::vector<std::uint64_t> order(kLookups);
  for (auto& o : order) o = keys[rng() % entries];
  return best_ns(
      [&] {
        std::uint64_t acc = 0;
        for (auto k : order) acc += table.find(k)->second;
        g_sink = acc;
      },
      kLookups);
}

template <template <class, class> class Map>
double bytes_per_table(std::size_t entries) {
  constexpr std::size_t kTables = 10'000;
  std::size_t before = g_allocated;
  std::vector<Map<const void*, void*>> tables(kTables);
  for (auto& t : tables) {
    for (std::size_t i = 0; i < entries; ++i) t.emplace(reinterpret_cast<void*>(0x1000 + 64 * i), nullptr);
  }
  return static_cast<double>(g_allocated - before) / kTables + sizeof(Map<const void*, void*>);
}

void row(const char* name, double std_value, double flat_value, const char* unit) {
  std::printf("  %-34s %10.1f %10.1f  %s  flat/std = %.2f\n", name, std_value, flat_value, unit,
              flat_value / std_value);
}

}  // namespace

int main() {
  std::printf("\nhash maps (std::unordered_map vs absl::flat_hash_map)\n");
  std::printf("  %-34s %10s %10s\n", "", "std", "flat");
  for (std::size_t n : {2, 4, 8, 16}) {
    char name[64];
    std::snprintf(name, sizeof name, "node table of %zu, lookup", n);
    row(name, small_tables<StdMap>(n), small_tables<FlatMap>(n), "ns");
  }
  for (std::size_t n : {1'000, 100'000}) {
    char name[64];
    std::snprintf(name, sizeof name, "object table of %zu, lookup", n);
    row(name, large_table<StdMap>(n), large_table<FlatMap>(n), "ns");
  }
  for (std::size_t n : {2, 4, 8}) {
    char name[64];
    std::snprintf(name, sizeof name, "node table of %zu, memory", n);
    row(name, bytes_per_table<StdMap>(n), bytes_per_table<FlatMap>(n), "B ");
  }
  return 0;
}
