// Lines kept end to end in one text, so that many lines are handed from
// thread to thread, and kept, without a string (and an allocation) each.
// Clearing keeps the memory for the next lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class TTextLines {
 public:
  // Appends one line (any bytes; no line end is added).
  void Add(std::string_view line) {
    FEnds.push_back(FText.size() + line.size());
    try {
      FText.append(line);
    } catch (...) {
      FEnds.pop_back();
      throw;
    }
  }
  void Add(const TTextLines& lines) {
    const size_t base = FText.size(), count = FEnds.size();
    try {
      FText.append(lines.FText);
      // One by one: the vector then grows by doubling, not by what each
      // call brings.
      for (size_t end : lines.FEnds) FEnds.push_back(base + end);
    } catch (...) {
      FText.resize(base);
      FEnds.resize(count);
      throw;
    }
  }

  size_t Count() const { return FEnds.size(); }
  bool Empty() const { return FEnds.empty(); }
  // Bytes of all lines together.
  size_t Bytes() const { return FText.size(); }
  // The memory held for lines.
  size_t Capacity() const { return FText.capacity() + FEnds.capacity() * sizeof(size_t); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : FEnds[i - 1];
    return std::string_view(FText).substr(begin, FEnds[i] - begin);
  }

  void Clear() {
    FText.clear();
    FEnds.clear();
  }
  // Clears, and gives the memory back when it has grown beyond bytes (after
  // a burst), so that a quiet time keeps little.
  void ClearAndTrim(size_t bytes) {
    if (FText.capacity() > bytes || FEnds.capacity() * sizeof(size_t) > bytes) {
      TTextLines().Swap(*this);
    } else {
      Clear();
    }
  }
  void Swap(TTextLines& other) noexcept {
    FText.swap(other.FText);
    FEnds.swap(other.FEnds);
  }

 private:
  std::string FText;
  std::vector<size_t> FEnds;  // end of each line in FText
};

}  // namespace plat
