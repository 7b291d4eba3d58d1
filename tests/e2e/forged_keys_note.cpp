// A keys note that claims a key the build does not hold (FORGED_KEY_ID, defined by the build):
// linked into an updater built without keys, it makes a build that says it trusts the key and
// verifies nothing, which only its qualifying run's proof tells apart.
#include "update/self/version_note.h"

namespace korvix {
namespace {

constexpr char FORGED_KEY_IDS[] = FORGED_KEY_ID;
alignas(4) [[gnu::used, gnu::section(".note.korvix")]] constexpr auto FORGED_KEYS_NOTE = keys_note(FORGED_KEY_IDS);

}  // namespace
}  // namespace korvix
