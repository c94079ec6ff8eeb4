// Storage of the foreign-handle hooks. Until the binding installs its own, releases are dropped
// silently: only the binding can create foreign handles, so nothing is lost.
#include "array/foreign.hpp"

namespace marrowdale {
namespace {
void ignore(void*) {}
ForeignHooks g_hooks{ignore, ignore, ignore};
}  // namespace

void install_foreign_hooks(const ForeignHooks& hooks) { g_hooks = hooks; }
const ForeignHooks& foreign_hooks() { return g_hooks; }

}  // namespace marrowdale
