#pragma once
// The object type behind `Json`: members in insertion order, found through an index.
//
// Members live in a list, so adding or removing one never moves the others (no member is copied
// as the object grows, however much sits below it, and an empty object allocates nothing), and an
// object of more than a few members keeps an ordered index from key to member, so a lookup or an
// insert costs O(log n) key comparisons whatever the keys are (no hash that chosen keys could make
// collide). Reading a document is therefore O(n log n) in its size for any shape. Small objects,
// the common case, are searched linearly and carry no index.
//
// Same contract as nlohmann::ordered_map: emplace or insert of an existing key keeps the member at
// its first position with its value, and operator[] hands out that member to assign to. The parser
// assigns through operator[], so a document with a duplicate key keeps the key at its first
// position with the last value.

#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wayferry {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedJsonObject {
  using Container = std::list<std::pair<const Key, T>, Allocator>;

public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using allocator_type = Allocator;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using key_compare = std::equal_to<>;

  // Objects with at least this many members keep an index.
  static constexpr size_type kIndexedFrom = 8;

  IndexedJsonObject() = default;
  explicit IndexedJsonObject(const Allocator& allocator) : members_(allocator) {}
  template <class It>
  IndexedJsonObject(It first, It last, const Allocator& allocator = Allocator()) : members_(allocator) {
    insert(first, last);
  }
  IndexedJsonObject(std::initializer_list<value_type> init, const Allocator& allocator = Allocator())
      : members_(allocator) {
    insert(init.begin(), init.end());
  }
  IndexedJsonObject(const IndexedJsonObject& other) : members_(other.members_) { reindex(); }
  // A moved list keeps its nodes where they are, so the index stays valid.
  IndexedJsonObject(IndexedJsonObject&& other) noexcept = default;
  IndexedJsonObject& operator=(const IndexedJsonObject& other) {
    if (this != &other) {
      IndexedJsonObject copy(other);
      swap(copy);
    }
    return *this;
  }
  IndexedJsonObject& operator=(IndexedJsonObject&& other) noexcept {
    IndexedJsonObject moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~IndexedJsonObject() = default;

  void swap(IndexedJsonObject& other) noexcept {
    members_.swap(other.members_);
    index_.swap(other.index_);
  }

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }
  reverse_iterator rbegin() noexcept { return members_.rbegin(); }
  reverse_iterator rend() noexcept { return members_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return members_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return members_.rend(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept { return members_.max_size(); }
  bool empty() const noexcept { return members_.empty(); }

  void clear() noexcept {
    index_.clear();
    members_.clear();
  }

  template <class K>
  iterator find(const K& key) {
    return locate(key);
  }
  template <class K>
  const_iterator find(const K& key) const {
    return const_cast<IndexedJsonObject*>(this)->locate(key);
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) == end() ? 0 : 1;
  }

  template <class K>
  T& at(const K& key) {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (index_.empty()) {
      const auto found = locate(key);
      if (found != members_.end()) return {found, false};
      members_.emplace_back(std::forward<K>(key), std::move(value));
      if (members_.size() >= kIndexedFrom) reindex();
      return {std::prev(members_.end()), true};
    }
    // Indexed: one search finds the key or the place for it.
    const auto place = index_.lower_bound(key);
    if (place != index_.end() && place->first == key) return {place->second, false};
    members_.emplace_back(std::forward<K>(key), std::move(value));
    const auto added = std::prev(members_.end());
    index_.emplace_hint(place, added->first, added);
    return {added, true};
  }

  std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
  std::pair<iterator, bool> insert(const value_type& member) {
    T copy = member.second;
    return emplace(member.first, std::move(copy));
  }
  template <class InputIt,
            class = std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                                           std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
  size_type erase(const K& key) {
    const auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    if (!index_.empty()) {
      for (auto it = first; it != last; ++it) index_.erase(std::basic_string_view<typename Key::value_type>(it->first));
    }
    return members_.erase(first, last);
  }

  friend bool operator==(const IndexedJsonObject& a, const IndexedJsonObject& b) { return a.members_ == b.members_; }
  friend auto operator<=>(const IndexedJsonObject& a, const IndexedJsonObject& b) {
    return a.members_ <=> b.members_;
  }

private:
  // Keys are viewed in place: a member never moves while it is in the object (list nodes stay
  // where they are through inserts, erases of others, moves and swaps of the whole list).
  using Index = std::map<std::basic_string_view<typename Key::value_type>, iterator, std::less<>>;

  template <class K>
  iterator locate(const K& key) {
    if (!index_.empty()) {
      const auto it = index_.find(key);
      return it == index_.end() ? members_.end() : it->second;
    }
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      if (it->first == key) return it;
    }
    return members_.end();
  }

  void reindex() {
    index_.clear();
    if (members_.size() < kIndexedFrom) return;
    for (auto it = members_.begin(); it != members_.end(); ++it) index_.emplace(it->first, it);
  }

  Container members_;
  Index index_;
};

}  // namespace wayferry
