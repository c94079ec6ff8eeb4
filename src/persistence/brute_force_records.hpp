// Saved form of the exhaustive index's one block of points.
//
//   BFNode  [start, end]   the range of positions it covers, end exclusive
#pragma once

#include <cstdint>
#include <string_view>

#include "persistence/record_io.hpp"

namespace marrowdale::persistence {

struct BFNodeFields {
  static constexpr std::string_view kName = "BFNode";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("start", r.start);
    v("end", r.end);
  }
};

struct BFNodeRecord {
  using Fields = BFNodeFields;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

}  // namespace marrowdale::persistence
