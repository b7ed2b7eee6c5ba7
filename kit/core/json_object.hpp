#pragma once
// The object type behind `Json`: members in insertion order, found through an index.
//
// Members live in a deque, so adding one never moves the others (no member is copied as the
// object grows, however much sits below it), and an object of more than a few members keeps an
// ordered index from key to position, so a lookup or an insert costs O(log n) key comparisons
// whatever the keys are (no hash that chosen keys could make collide). Reading a document is
// therefore O(n log n) in its size for any shape. Small objects, the common case, are searched
// linearly and carry no index.
//
// Same contract as nlohmann::ordered_map: inserting an existing key keeps its first position;
// erasing shifts the later members down (linear; only the program's own writers erase).

#include <algorithm>
#include <compare>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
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
  using Container = std::deque<std::pair<const Key, T>, Allocator>;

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
  // A moved deque keeps its elements where they are, so the index stays valid.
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
    return members_.begin() + position(key);
  }
  template <class K>
  const_iterator find(const K& key) const {
    return members_.begin() + position(key);
  }
  template <class K>
  size_type count(const K& key) const {
    return position(key) == members_.size() ? 0 : 1;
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
    const size_type found = position(key);
    if (found != members_.size()) return {members_.begin() + static_cast<difference_type>(found), false};
    members_.emplace_back(std::forward<K>(key), std::move(value));
    indexLast();
    return {std::prev(members_.end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
  std::pair<iterator, bool> insert(const value_type& member) {
    const size_type found = position(member.first);
    if (found != members_.size()) return {members_.begin() + static_cast<difference_type>(found), false};
    members_.push_back(member);
    indexLast();
    return {std::prev(members_.end()), true};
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
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const auto offset = std::distance(members_.begin(), first);
    const auto removed = std::distance(first, last);
    if (removed == 0) return first;
    // Keys are const, so the later members are re-created in place, then the tail is dropped.
    for (auto it = first; std::next(it, removed) != members_.end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    for (difference_type i = 0; i < removed; ++i) members_.pop_back();
    reindex();
    return members_.begin() + offset;
  }

  friend bool operator==(const IndexedJsonObject& a, const IndexedJsonObject& b) { return a.members_ == b.members_; }
  friend auto operator<=>(const IndexedJsonObject& a, const IndexedJsonObject& b) {
    return a.members_ <=> b.members_;
  }

private:
  // Keys are viewed in place: a member never moves while it is in the object (appending to a
  // deque and moving or swapping the whole deque keep every element where it is).
  using Index = std::map<std::basic_string_view<typename Key::value_type>, size_type, std::less<>>;

  // The position of `key`, or size() when absent.
  template <class K>
  size_type position(const K& key) const {
    if (!index_.empty()) {
      const auto it = index_.find(key);
      return it == index_.end() ? members_.size() : it->second;
    }
    for (size_type i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return members_.size();
  }

  void indexLast() {
    if (members_.size() < kIndexedFrom) return;
    if (index_.empty()) {
      reindex();
      return;
    }
    index_.emplace(members_.back().first, members_.size() - 1);
  }

  void reindex() {
    index_.clear();
    if (members_.size() < kIndexedFrom) return;
    for (size_type i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
  }

  Container members_;
  Index index_;
};

}  // namespace wayferry
