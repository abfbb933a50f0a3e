#pragma once
// A probe for the whole-system tests, off unless the environment variable TULVO_TEST_PROBE names
// the path of a socket for it. It then listens there (reachable by this user only) and answers one
// JSON request line with one JSON line per connection:
//
//   {"op": "find", "name": s}          the first element, in the accessibility trees of the
//   {"op": "find", "nameContains": s}  visible top-level windows, whose accessible name is (or
//                                      contains) s
//   {"op": "windows"}                  the top-level windows
//
// An element answers {"found": true, "name", "description", "value": s, "role": i,
// "checked", "enabled", "focused", "visible": b, "x", "y", "width", "height": i (global)}, a
// window {"title": s, "visible", "active": b, "x", "y", "width", "height": i, "id": X id}.
// Nothing found: {"found": false}. The probe only reads; the tests drive the app with real input.

class QObject;

namespace tulvo::TestProbe {

// Starts the probe when TULVO_TEST_PROBE is set; `parent` (the application) owns it.
void startIfAsked(QObject* parent);

}  // namespace tulvo::TestProbe
