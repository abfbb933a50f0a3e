#pragma once
// A probe for the whole-system tests, loaded into the app as a Qt generic plugin only when its
// environment names it: QT_QPA_GENERIC_PLUGINS=tulvoprobe:SOCKET (with QT_PLUGIN_PATH pointing
// at the folder that holds generic/libtulvoprobe.so). It then listens on the Unix socket SOCKET
// (reachable by this user only) and answers one JSON request line with one JSON line per
// connection:
//
//   {"op": "find", "name": s}          the first element, in the accessibility trees of the
//   {"op": "find", "nameContains": s}  visible top-level windows, whose accessible name is (or
//                                      contains) s; with "window": t, only in the windows
//                                      titled t
//   {"op": "windows"}                  the top-level windows
//
// An element answers {"found": true, "name", "description", "value": s, "role": i,
// "checked", "enabled", "focused", "visible": b, "x", "y", "width", "height": i (global),
// "window": the X id of its window}, a
// window {"title": s, "visible", "active": b, "x", "y", "width", "height": i, "id": X id}.
// Nothing found: {"found": false}. The probe only reads; the tests drive the app with real input.

#include <QGenericPlugin>

namespace tulvo::testprobe {

class TestProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "tulvoprobe.json")

  public:
    // `key` is "tulvoprobe", `specification` the socket's path.
    QObject* create(const QString& key, const QString& specification) override;
};

}  // namespace tulvo::testprobe
