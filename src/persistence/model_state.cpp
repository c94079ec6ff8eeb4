// ModelState: splitting an index state into its tag and record (see model_state.hpp).
#include "persistence/model_state.hpp"

#include "base/panic.hpp"

namespace marrowdale::persistence {

Decoded<TaggedRecord> split_index_state(std::span<const std::uint8_t> bytes, std::string_view empty_text) {
  if (bytes.empty()) return Decoded<TaggedRecord>::failure(std::string(empty_text));
  const std::uint8_t tag = bytes[0];
  if (tag > 1) return Decoded<TaggedRecord>::failure(str_cat("Unknown dtype tag: ", static_cast<unsigned>(tag)));
  return TaggedRecord{static_cast<ElementTag>(tag), bytes.subspan(1)};
}

}  // namespace marrowdale::persistence
