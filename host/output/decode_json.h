// --decode --json: one JSON object a line per event of a capture.
#ifndef BRENLOW_HOST_DECODE_JSON_H
#define BRENLOW_HOST_DECODE_JSON_H

#include "host/trace/capture_reader.h"

#include <QtCore/QString>

namespace host {

// {"time", "direction" ("tx" to the controller, "rx"), "bytes" (hex pairs),
// "kind" ("frame", "stray" or "discarded"), "text" (the trace's words); a
// frame sent adds "command", a reply "outcome"; both add "area", "address"
// and "units" where the frame names units, "values" where it carries them,
// a forwarding frame "station".
QString decodedJson(const DecodedEvent &decoded);

} // namespace host

#endif
