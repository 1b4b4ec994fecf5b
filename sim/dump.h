// The controller's memory as JSON, for tests that check what reached it: per area, every
// non-zero unit within the area's capacity, keyed by its address text.
#ifndef BRENLOW_SIM_DUMP_H
#define BRENLOW_SIM_DUMP_H

#include <string>

namespace sim {

class Controller;

// e.g. {"D":{"100":4660},"M":{"13":1},"CV32":{"200":70000}}; areas with no non-zero unit
// are left out, so a cleared memory gives {}.
std::string memoryJson(const Controller &controller);

// Writes text to a temporary file beside path and renames it over path, so a reader sees
// the old or the new contents, never a part. False with *error set on failure.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string *error);

} // namespace sim

#endif
